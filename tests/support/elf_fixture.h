#pragma once

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

// Small ELF shared objects made byte by byte: a header, a dynamic symbol table (.dynsym) with its string
// table, and the section headers that find them, so that tests need no compiler to show what a host's
// dynamic linker would find in a module.
namespace vorlanti::test {

struct ElfSymbol {
    std::string name;
    unsigned char binding = STB_GLOBAL;
    unsigned char visibility = STV_DEFAULT;
    bool defined = true;
};

namespace detail {

template <class T>
void put(std::string& bytes, std::size_t at, const T& value) {
    if (bytes.size() < at + sizeof value)
        bytes.resize(at + sizeof value, '\0');
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

inline std::size_t aligned(std::size_t offset) {
    return (offset + 7) & ~std::size_t(7);
}

template <class Ehdr, class Shdr, class Sym>
std::string sharedObject(std::uint16_t machine, unsigned char elfClass,
                         const std::vector<ElfSymbol>& symbols) {
    std::string strings(1, '\0');
    std::vector<Sym> table(1, Sym{}); // entry 0 is the undefined symbol
    for (const ElfSymbol& symbol : symbols) {
        Sym entry{};
        entry.st_name = static_cast<decltype(entry.st_name)>(strings.size());
        entry.st_info = static_cast<unsigned char>(symbol.binding << 4 | STT_OBJECT);
        entry.st_other = symbol.visibility;
        entry.st_shndx = symbol.defined ? 1 : SHN_UNDEF;
        table.push_back(entry);
        strings += symbol.name + '\0';
    }
    const std::size_t stringsAt = sizeof(Ehdr);
    const std::size_t symbolsAt = aligned(stringsAt + strings.size());
    const std::size_t sectionsAt = aligned(symbolsAt + table.size() * sizeof(Sym));

    std::string bytes;
    Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_shoff = sectionsAt;
    header.e_ehsize = sizeof(Ehdr);
    header.e_shentsize = sizeof(Shdr);
    header.e_shnum = 3;
    put(bytes, 0, header);
    bytes.replace(stringsAt, strings.size(), strings);
    for (std::size_t i = 0; i < table.size(); ++i)
        put(bytes, symbolsAt + i * sizeof(Sym), table[i]);

    Shdr dynsym{};
    dynsym.sh_type = SHT_DYNSYM;
    dynsym.sh_offset = symbolsAt;
    dynsym.sh_size = table.size() * sizeof(Sym);
    dynsym.sh_link = 2;
    dynsym.sh_entsize = sizeof(Sym);
    Shdr dynstr{};
    dynstr.sh_type = SHT_STRTAB;
    dynstr.sh_offset = stringsAt;
    dynstr.sh_size = strings.size();
    put(bytes, sectionsAt, Shdr{});
    put(bytes, sectionsAt + sizeof(Shdr), dynsym);
    put(bytes, sectionsAt + 2 * sizeof(Shdr), dynstr);
    return bytes;
}

} // namespace detail

// A shared object for `machine` of the class ELFCLASS32 or ELFCLASS64 whose dynamic symbols are `symbols`,
// followed by `marker` (which tells builds apart).
inline std::string sharedObject(std::uint16_t machine, unsigned char elfClass,
                                const std::vector<ElfSymbol>& symbols, const std::string& marker = "") {
    if (elfClass == ELFCLASS32)
        return detail::sharedObject<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(machine, elfClass, symbols) + marker;
    return detail::sharedObject<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(machine, elfClass, symbols) + marker;
}

// A CLAP module for x86-64: it exports clap_entry.
inline std::string clapModule(const std::string& marker = "") {
    return sharedObject(EM_X86_64, ELFCLASS64, {{"clap_init"}, {"clap_entry"}}, marker);
}

// Where the 64-bit module's section headers lie (e_shoff), and the field `offset` bytes into section `index`.
inline std::size_t sectionField(const std::string& module, std::size_t index, std::size_t offset) {
    Elf64_Ehdr header;
    std::memcpy(&header, module.data(), sizeof header);
    return header.e_shoff + index * sizeof(Elf64_Shdr) + offset;
}

} // namespace vorlanti::test
