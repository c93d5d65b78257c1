#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlanti {

// One entry of an archive whose file was unpacked whole while its download went on: where the file lies
// under the folder unpacked into, and what the central directory must say of the entry for that file to
// stand as what the whole-file reader would have written.
struct UnpackedEntry {
    std::string path;         // under the folder unpacked into, '/'-separated
    std::uint64_t offset = 0; // of its data in the archive
    std::uint64_t length = 0; // of its data
    bool inflating = false;
    std::uint32_t size = 0; // of its file, which is also the size declared for it
    std::uint32_t crc = 0;
    bool operator==(const UnpackedEntry&) const = default;
};

// What a download cut short leaves for the next attempt: the archive's first `resumeAt` bytes (where the
// download goes on) and the entries that lie whole in their files under `folder`, in archive order. The data
// of those entries may have been let go from the archive's file; every other byte before `resumeAt` is there.
struct UnpackedPart {
    std::uint64_t resumeAt = 0;
    std::vector<UnpackedEntry> entries;
    std::filesystem::path folder; // only when there are entries
};

} // namespace vorlanti
