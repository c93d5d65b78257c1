// Writes the seed corpus of the ELF module fuzz target: the small shared objects the tests make, of both
// classes, with clap_entry exported, hidden, undefined or missing.
//   elf_seeds FOLDER
#include "support/elf_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: elf_seeds FOLDER\n");
        return 2;
    }
    using vorlanti::test::ElfSymbol;
    using vorlanti::test::sharedObject;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::vector<std::vector<ElfSymbol>> tables = {
        {{"clap_entry"}},
        {{"clap_init"}, {"clap_entry", STB_WEAK, STV_PROTECTED}},
        {{"clap_entry", STB_GLOBAL, STV_HIDDEN}},
        {{"clap_entry", STB_GLOBAL, STV_DEFAULT, false}},
        {{"entry"}},
    };
    int n = 0;
    for (const auto& symbols : tables) {
        std::ofstream(folder / ("seed-" + std::to_string(n++)), std::ios::binary)
            << sharedObject(EM_X86_64, ELFCLASS64, symbols);
        std::ofstream(folder / ("seed-" + std::to_string(n++)), std::ios::binary)
            << sharedObject(EM_386, ELFCLASS32, symbols);
    }
    return 0;
}
