// Feeds arbitrary bytes to the reader of a module's ELF file, as the fit check of a CLAP module reads it, and
// checks what it must never do whatever the bytes: read outside them (the input ends exactly where its bytes
// do, so AddressSanitizer sees every read past it), crash, loop without end, or fail otherwise than with
// InstallError.
#include "base/install_error.h"
#include "install/elf_module.h"

#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <span>

using namespace vorlanti;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    // Both classes of tables, each behind the header check that guards it in the fit check.
    for (const Processor& machine :
         {Processor{"x86_64", EM_X86_64, ELFCLASS64}, Processor{"i686", EM_386, ELFCLASS32}}) {
        try {
            checkSharedObject(bytes, "module", machine);
        } catch (const InstallError&) {
            continue;
        }
        (void)findExport(bytes, "clap_entry");
    }
    // And the tables of a file whose header would have been refused.
    (void)findExport(bytes, "clap_entry");
    return 0;
}
