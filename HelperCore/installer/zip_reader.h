#pragma once

#include "installer/file_system.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace vorlanti {

class ChunkBuffers;

// Unpacks the service's plug-in archives: zip files whose entries are stored or deflated, written back to
// back without data descriptors, regular files only. Everything else is refused rather than guessed at, and
// no entry can land outside the folder it is unpacked into.
class ZipReader {
public:
    // What one entry's data became in its file.
    struct Written {
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
        bool operator==(const Written&) const = default;
    };

    // Unpacks every entry of the archive into `into` (made, with missing parents, if absent) as regular files
    // carrying the permission bits the archive records. Throws InstallError `unpack` for a structural fault,
    // failed inflation, a size or CRC-32 that does not match, or declared sizes beyond the free space of the
    // target's volume; `unsafe` for an entry that could reach outside `into`; and the file layer's error
    // otherwise. The first failing entry ends the unpacking; what was written before it stays.
    static void unzip(const FileSystem& files, const std::filesystem::path& archive,
                      const std::filesystem::path& into);

    // Writes one entry's data to an open file: stored data as it is, deflate data inflated, and returns what
    // was written. At most `atMost` + 65,536 bytes reach the file: inflated output stops once it passes
    // `atMost`, and stored data beyond that much is left out (the size then differs from `atMost`). Returns
    // nothing when the data cannot be inflated completely (corrupt, truncated, followed by stray bytes,
    // needing a preset dictionary, or longer than the bound); throws only when writing to the file fails.
    static std::optional<Written> write(std::span<const std::byte> bytes, bool inflating,
                                        std::uint64_t atMost, File& into);

private:
    // The same, with block memory that the caller keeps from one entry to the next.
    static std::optional<Written> write(std::span<const std::byte> bytes, bool inflating,
                                        std::uint64_t atMost, File& into, ChunkBuffers& buffers);
};

} // namespace vorlanti
