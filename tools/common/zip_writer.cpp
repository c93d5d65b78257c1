/*
 * Builds a zip archive in memory in one pass over the entries. Each entry's local header and data
 * go straight into the archive, while its central directory record collects in a second string
 * that is appended after the last entry, followed by the end record. Overrides in the entries and
 * options replace computed values without being checked, so the result can contradict itself on
 * purpose.
 */
#include "common/zip_writer.h"

#include <stdexcept>
#include <zlib.h>

namespace vorlanti::test {

namespace {

// Low byte first, whatever the host's byte order. Bits above the sixteenth are dropped, so a
// length of 65537 is written as 1.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// Version needed to extract, 2.0, written in both of an entry's headers.
constexpr std::uint16_t needed = 20;

} // namespace

std::uint32_t crc32Of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

std::string deflated(std::string_view data, int level) {
    z_stream stream{};
    // Negative window bits make zlib emit raw deflate data, without header or checksum.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // Sized for the worst case, so that a single deflate call with Z_FINISH can complete.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Released before the result is checked, so that the throw below leaks nothing.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

std::string zipArchive(const std::vector<ZipEntry>& entries, const ZipOptions& options) {
    std::string archive;
    std::string central;
    for (const ZipEntry& entry : entries) {
        // Bytes set by hand win over the method.
        const std::string data = entry.stored        ? *entry.stored
                                 : entry.method == 8 ? deflated(entry.data)
                                                     : entry.data;
        // CRC and size describe the uncompressed data even when `stored` replaces the bytes; only
        // the compressed size follows those.
        const std::uint32_t crc = entry.crc.value_or(crc32Of(entry.data));
        const std::uint32_t size = entry.size.value_or(static_cast<std::uint32_t>(entry.data.size()));
        const auto compressed = static_cast<std::uint32_t>(data.size());
        const std::uint16_t flags = entry.dataDescriptor ? 0x0008 : 0;
        // Taken before the local header is written, so it points at the header's first byte and
        // counts earlier entries' stray bytes.
        const auto offset = static_cast<std::uint32_t>(archive.size());
        const std::string& localName = entry.localName ? *entry.localName : entry.name;

        put32(archive, 0x04034b50);
        put16(archive, needed);
        put16(archive, flags);
        put16(archive, entry.method);
        put16(archive, 0);    // time
        // Day 1 plus month 1 shifted by 5 is 1 + 32 = 0x21; the year counts from 1980.
        put16(archive, 0x21); // date: 1980-01-01
        put32(archive, entry.dataDescriptor ? 0 : crc);
        put32(archive, entry.dataDescriptor ? 0 : compressed);
        put32(archive, entry.dataDescriptor ? 0 : size);
        put16(archive, static_cast<std::uint32_t>(localName.size()));
        put16(archive, static_cast<std::uint32_t>(entry.localExtra.size()));
        archive += localName;
        archive += entry.localExtra;
        archive += data;
        if (entry.dataDescriptor) {
            put32(archive, 0x08074b50);
            put32(archive, crc);
            put32(archive, compressed);
            put32(archive, size);
        }
        archive += entry.after;

        // The central record holds the real or overridden values even when the local header has
        // zeros.
        put32(central, 0x02014b50);
        put16(central, entry.madeBy);
        put16(central, needed);
        put16(central, flags);
        put16(central, entry.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, compressed);
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(entry.name.size()));
        put16(central, static_cast<std::uint32_t>(entry.extra.size()));
        put16(central, static_cast<std::uint32_t>(entry.comment.size()));
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, entry.attributes);
        put32(central, offset);
        central += entry.name;
        central += entry.extra;
        central += entry.comment;
    }
    // Must be read before the directory is appended, or it would point past it.
    const auto centralOffset = static_cast<std::uint32_t>(archive.size());
    archive += central;
    const std::uint16_t count = options.count.value_or(static_cast<std::uint16_t>(entries.size()));
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, count);
    put16(archive, count);
    put32(archive, static_cast<std::uint32_t>(central.size()));
    put32(archive, options.centralOffset.value_or(centralOffset));
    // Counts the comment alone; the trailing bytes stay undeclared.
    put16(archive, static_cast<std::uint32_t>(options.comment.size()));
    archive += options.comment;
    archive += options.trailing;
    return archive;
}

} // namespace vorlanti::test
