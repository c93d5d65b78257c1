#pragma once

#include "install/bundle_fit.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vorlanti {

// Reading a module's ELF file as a host's dynamic linker would judge it, without loading it: every offset
// and size the file gives is checked against its length before anything is read there, so a file cut short
// or a header that lies is told apart from a good one and never read past its end.

// Throws InstallError notForThisComputer, its detail starting with `shown`, unless `bytes` are an ELF shared
// object for `machine`: of its class and e_machine, little-endian, of type ET_DYN.
void checkSharedObject(std::span<const std::byte> bytes, const std::string& shown, const Processor& machine);

// What the dynamic symbol table of a shared object says of one name.
enum class Export {
    // A defined global or weak symbol of default or protected visibility: what dlsym finds.
    exported,
    // The table has no such symbol, or only one that dlsym would not find (undefined, local, hidden).
    absent,
    // The file has no dynamic symbol table (.dynsym) at all.
    noTable,
    // The section headers or the tables lie outside the file, or contradict each other.
    damaged,
};

// Looks `symbol` up in the .dynsym section of `bytes`, an ELF file that checkSharedObject accepted (its class
// decides the layout of the tables).
Export findExport(std::span<const std::byte> bytes, std::string_view symbol);

} // namespace vorlanti
