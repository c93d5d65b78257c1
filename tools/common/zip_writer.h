#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Builds zip archives byte by byte for tests, fuzz seeds and the sandbox's downloads. Every field a test may
// want to get wrong can be set by hand; left alone, each entry is written as a sound archive writer would
// write it.
namespace vorlanti::test {

struct ZipEntry {
    std::string name;
    // The entry's content before compression.
    std::string data;
    // 0 stores the data, 8 deflates it; any other method stores the data as it is, under that method number.
    std::uint16_t method = 0;
    // External attributes; the upper half is the Unix mode.
    std::uint32_t attributes = 0100644u << 16;
    // "Version made by": the making system in the upper byte (3 is Unix), the format version in the lower.
    std::uint16_t madeBy = (3 << 8) | 20;
    // What the central directory declares, when it should not be the truth.
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> size;
    // The bytes placed in the archive as the entry's data, when they should not be what `method` makes of
    // `data` (corrupt or padded deflate data, say). The compressed size follows them.
    std::optional<std::string> stored;
    // Writes zero sizes and CRC in the local header, sets flag bit 3 and puts a data descriptor after the
    // data.
    bool dataDescriptor = false;
    // The local header's name, when it should differ from the central directory's.
    std::optional<std::string> localName;
    std::string localExtra;
    std::string extra;
    std::string comment;
    // Stray bytes between this entry's data (or descriptor) and the next local header.
    std::string after;
};

struct ZipOptions {
    // The archive comment, recorded in the end record.
    std::string comment;
    // Bytes after the end record.
    std::string trailing;
    // The end record's entry count and central directory offset, when they should not be the truth.
    std::optional<std::uint16_t> count;
    std::optional<std::uint32_t> centralOffset;
};

// The whole archive as bytes.
std::string zipArchive(const std::vector<ZipEntry>& entries, const ZipOptions& options = {});

// Raw deflate data (no zlib or gzip wrapper) of `data`.
std::string deflated(std::string_view data, int level = 6);

// CRC-32 as zip records it.
std::uint32_t crc32Of(std::string_view data);

} // namespace vorlanti::test
