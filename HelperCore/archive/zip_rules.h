#pragma once

// What the whole-file reader and the piecewise one share of the archive's format and of the rules an entry
// is held to, so that both judge an archive alike; the installer's update by ranges reads the same records.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vorlanti::zip {

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::uint64_t endLength = 22;
constexpr std::uint64_t centralLength = 46;
constexpr std::uint64_t localLength = 30;
// Compressed data from this size on is inflated and written on two threads; below it a thread costs more
// than it saves.
constexpr std::size_t threadedFrom = 1 << 20;

// Whether an entry could reach outside the folder: a symbolic link, an absolute name, a backslash (a
// separator elsewhere), a ".." piece, or a NUL byte, at which the system would end the path early and so
// write to another file than the archive names. The tests look at the raw bytes, before any decoding.
bool unsafeEntry(std::string_view name, std::uint32_t attributes);

// The entry's path under the folder. A trailing slash (a folder entry) is dropped, so such an entry becomes a
// regular file like any other.
std::filesystem::path entryPath(const std::filesystem::path& folder, std::string_view name);

} // namespace vorlanti::zip
