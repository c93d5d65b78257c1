#include "install/elf_module.h"

#include "base/install_error.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <optional>

namespace vorlanti {

namespace {

// Little-endian fields of a file's bytes, each read only when it lies wholly inside them.
class Fields {
public:
    explicit Fields(std::span<const std::byte> bytes) : bytes_(bytes) {}

    std::uint64_t size() const { return bytes_.size(); }

    // Whether [offset, offset + length) lies inside the file, without overflowing.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    // The unsigned little-endian number of `width` bytes at `offset`, or none past the end.
    std::optional<std::uint64_t> at(std::uint64_t offset, std::size_t width) const {
        if (!holds(offset, width))
            return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;)
            value = value << 8 | static_cast<std::uint8_t>(bytes_[offset + i]);
        return value;
    }

    // The NUL-ended name at `offset` inside [table, table + length), or none when it runs out of the table.
    std::optional<std::string_view> name(std::uint64_t table, std::uint64_t length,
                                         std::uint64_t offset) const {
        if (!holds(table, length) || offset >= length)
            return std::nullopt;
        const char* start = reinterpret_cast<const char*>(bytes_.data() + table + offset);
        const void* end = std::memchr(start, '\0', length - offset);
        if (!end)
            return std::nullopt;
        return std::string_view(start, static_cast<const char*>(end) - start);
    }

private:
    std::span<const std::byte> bytes_;
};

// A field of a structure `S` at `base`: `field(base, offsetof(S, m), sizeof(S::m))`.
struct Field {
    std::size_t offset;
    std::size_t width;
};
#define VORLANTI_FIELD(S, member)                                                                            \
    Field {                                                                                                  \
        offsetof(S, member), sizeof(S::member)                                                               \
    }

// The dynamic symbol table of one ELF class, found through the section headers.
template <class Ehdr, class Shdr, class Sym>
Export findIn(const Fields& file, std::string_view symbol) {
    const auto read = [&file](std::uint64_t base, Field field) {
        return file.at(base + field.offset, field.width);
    };

    const auto shoff = read(0, VORLANTI_FIELD(Ehdr, e_shoff));
    const auto shentsize = read(0, VORLANTI_FIELD(Ehdr, e_shentsize));
    auto shnum = read(0, VORLANTI_FIELD(Ehdr, e_shnum));
    if (!shoff || !shentsize || !shnum)
        return Export::damaged;
    if (*shoff == 0)
        return Export::noTable;
    if (*shentsize < sizeof(Shdr))
        return Export::damaged;
    // With more sections than the header's field holds, their number is the first section's size.
    if (*shnum == 0) {
        shnum = read(*shoff, VORLANTI_FIELD(Shdr, sh_size));
        if (!shnum)
            return Export::damaged;
    }
    if (*shnum > (file.size() - std::min<std::uint64_t>(*shoff, file.size())) / *shentsize)
        return Export::damaged;
    const auto section = [&](std::uint64_t index) { return *shoff + index * *shentsize; };

    for (std::uint64_t i = 0; i < *shnum; ++i) {
        if (read(section(i), VORLANTI_FIELD(Shdr, sh_type)) != SHT_DYNSYM)
            continue;
        const auto offset = read(section(i), VORLANTI_FIELD(Shdr, sh_offset));
        const auto size = read(section(i), VORLANTI_FIELD(Shdr, sh_size));
        const auto entsize = read(section(i), VORLANTI_FIELD(Shdr, sh_entsize));
        const auto link = read(section(i), VORLANTI_FIELD(Shdr, sh_link));
        if (!offset || !size || !entsize || !link || *entsize < sizeof(Sym) || !file.holds(*offset, *size) ||
            *link == 0 || *link >= *shnum)
            return Export::damaged;
        // Its names are in the string table that the section links to.
        const std::uint64_t strings = section(*link);
        const auto stringsType = read(strings, VORLANTI_FIELD(Shdr, sh_type));
        const auto stringsOffset = read(strings, VORLANTI_FIELD(Shdr, sh_offset));
        const auto stringsSize = read(strings, VORLANTI_FIELD(Shdr, sh_size));
        if (stringsType != SHT_STRTAB || !stringsOffset || !stringsSize ||
            !file.holds(*stringsOffset, *stringsSize))
            return Export::damaged;

        for (std::uint64_t k = 0; k < *size / *entsize; ++k) {
            const std::uint64_t entry = *offset + k * *entsize;
            const auto nameAt = read(entry, VORLANTI_FIELD(Sym, st_name));
            const auto info = read(entry, VORLANTI_FIELD(Sym, st_info));
            const auto other = read(entry, VORLANTI_FIELD(Sym, st_other));
            const auto index = read(entry, VORLANTI_FIELD(Sym, st_shndx));
            const auto name = file.name(*stringsOffset, *stringsSize, nameAt.value_or(0));
            if (!nameAt || !info || !other || !index || !name)
                return Export::damaged;
            if (*name != symbol)
                continue;
            const auto binding = ELF64_ST_BIND(*info);
            const auto visibility = ELF64_ST_VISIBILITY(*other);
            if (*index != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK) &&
                (visibility == STV_DEFAULT || visibility == STV_PROTECTED))
                return Export::exported;
        }
        return Export::absent;
    }
    return Export::noTable;
}

#undef VORLANTI_FIELD

} // namespace

void checkSharedObject(std::span<const std::byte> bytes, const std::string& shown, const Processor& machine) {
    // Every field read here lies within the smaller (32-bit) header.
    if (bytes.size() < sizeof(Elf32_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
        throw InstallError::notForThisComputer(shown + " is not a program module");
    const auto at = [&](std::size_t offset) { return static_cast<std::uint8_t>(bytes[offset]); };
    // e_type and e_machine follow e_ident in both classes, at the same offsets.
    const auto type = static_cast<std::uint16_t>(at(EI_NIDENT) | at(EI_NIDENT + 1) << 8);
    const auto elfMachine = static_cast<std::uint16_t>(at(EI_NIDENT + 2) | at(EI_NIDENT + 3) << 8);
    if (at(EI_CLASS) != machine.elfClass || at(EI_DATA) != ELFDATA2LSB || elfMachine != machine.elfMachine)
        throw InstallError::notForThisComputer(shown + " is made for another kind of processor");
    if (type != ET_DYN)
        throw InstallError::notForThisComputer(shown + " is not a shared library");
}

Export findExport(std::span<const std::byte> bytes, std::string_view symbol) {
    const Fields file(bytes);
    if (file.at(EI_CLASS, 1) == ELFCLASS64)
        return findIn<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(file, symbol);
    return findIn<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(file, symbol);
}

} // namespace vorlanti
