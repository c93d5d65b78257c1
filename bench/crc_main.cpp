// Measures the CRC-32 of zip archives from zlib and from ISA-L over the same 256 KiB blocks (the size the
// chunk writer hands over), so that the reader can use the faster one. Prints GB/s for each, best of five.
//   vorlanti-crc [MiB]   (default 1024 MiB hashed per library and round)
#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    std::vector<unsigned char> block(256 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    const std::size_t rounds = mib * 4;
    double zlib = 0, isal = 0;
    unsigned long zlibCrc = 0;
    std::uint32_t isalCrc = 0;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < rounds; ++i)
            zlibCrc = crc32_z(zlibCrc, block.data(), block.size());
        const double zlibSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < rounds; ++i)
            isalCrc = crc32_gzip_refl(isalCrc, block.data(), block.size());
        const double isalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        zlib = std::max(zlib, rounds * block.size() / zlibSeconds / 1e9);
        isal = std::max(isal, rounds * block.size() / isalSeconds / 1e9);
    }
    std::printf("CRC-32 over %zu MiB in 256 KiB blocks, best of 5: zlib crc32_z %.2f GB/s, ISA-L crc32_gzip_refl "
                "%.2f GB/s (same value: %s)\n",
                mib, zlib, isal, static_cast<std::uint32_t>(zlibCrc) == isalCrc ? "yes" : "NO");
    return static_cast<std::uint32_t>(zlibCrc) == isalCrc ? 0 : 1;
}
