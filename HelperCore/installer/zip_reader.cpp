#include "installer/zip_reader.h"

#include "installer/chunk_writer.h"
#include "installer/install_error.h"
#include "installer/utf8.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

#define ZLIB_CONST
#include <zlib.h>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint64_t endLength = 22;
constexpr std::uint64_t centralLength = 46;
constexpr std::uint64_t localLength = 30;
constexpr std::uint64_t chunk = ChunkWriter::chunk;
// Compressed data from this size on is inflated and written on two threads; below it a thread costs more
// than it saves.
constexpr std::size_t threadedFrom = 1 << 20;

// The archive's bytes with every read tested against their length. Positions are 64-bit and the tests are
// written so that no sum can wrap: the fields are at most 32 bits wide, so no position ever comes near 2^64.
class Bytes {
public:
    Bytes(std::span<const std::byte> bytes, const fs::path& archive) : bytes_(bytes), archive_(archive) {}

    std::uint64_t size() const { return bytes_.size(); }

    bool fits(std::uint64_t position, std::uint64_t length) const {
        return length <= bytes_.size() && position <= bytes_.size() - length;
    }

    std::uint16_t u16(std::uint64_t position) const {
        if (!fits(position, 2))
            fault();
        return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes_[position]) |
                                          std::to_integer<unsigned>(bytes_[position + 1]) << 8);
    }

    std::uint32_t u32(std::uint64_t position) const {
        const std::uint32_t low = u16(position);
        return low | static_cast<std::uint32_t>(u16(position + 2)) << 16;
    }

    std::span<const std::byte> slice(std::uint64_t position, std::uint64_t length) const {
        if (!fits(position, length))
            fault();
        return bytes_.subspan(position, length);
    }

    [[noreturn]] void fault() const { throw InstallError::unpack(archive_); }

private:
    std::span<const std::byte> bytes_;
    const fs::path& archive_;
};

std::string_view text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether an entry could reach outside the folder: a symbolic link, an absolute name, a backslash (a
// separator elsewhere), a ".." piece, or a NUL byte, at which the system would end the path early and so
// write to another file than the archive names. The tests look at the raw bytes, before any decoding.
bool unsafe(std::string_view name, std::uint32_t attributes) {
    if ((attributes >> 28) == 0xA)
        return true;
    if (name.starts_with('/'))
        return true;
    if (name.find('\\') != std::string_view::npos)
        return true;
    for (std::size_t start = 0;;) {
        const std::size_t end = name.find('/', start);
        if (name.substr(start, end - start) == "..")
            return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return name.find('\0') != std::string_view::npos;
}

// The sum of the uncompressed sizes the central directory declares. The walk stops quietly at the first
// record it cannot read: the unpacking itself reports that fault when it gets there.
std::uint64_t declaredSize(const Bytes& bytes, std::uint64_t central, std::uint16_t count) {
    std::uint64_t total = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!bytes.fits(central, centralLength) || bytes.u32(central) != centralSignature)
            break;
        total += bytes.u32(central + 24);
        central +=
            centralLength + bytes.u16(central + 28) + bytes.u16(central + 30) + bytes.u16(central + 32);
    }
    return total;
}

// The entry's path under the folder. A trailing slash (a folder entry) is dropped, so such an entry becomes a
// regular file like any other.
fs::path entryPath(const fs::path& folder, std::string_view name) {
    std::string decoded = decodeUtf8(name);
    while (decoded.ends_with('/'))
        decoded.pop_back();
    return folder / decoded;
}

} // namespace

void ZipReader::unzip(const FileSystem& files, const fs::path& archive, const fs::path& into) {
    // Mapped rather than read: the data goes to zlib and to the files straight from the page cache.
    const MappedFile mapped = files.map(archive);
    const Bytes bytes(mapped.bytes(), archive);

    // The end record must be the last 22 bytes, so an archive comment or trailing bytes are refused.
    if (bytes.size() < endLength)
        bytes.fault();
    const std::uint64_t end = bytes.size() - endLength;
    if (bytes.u32(end) != endSignature)
        bytes.fault();

    files.createFolder(into);

    std::uint64_t central = bytes.u32(end + 16);
    const std::uint16_t count = bytes.u16(end + 10);
    if (count == 0)
        return;

    // The per-entry bound alone would let a small archive of many large entries fill the volume; what the
    // archive declares must fit before anything is written.
    if (declaredSize(bytes, central, count) > files.freeSpace(into))
        bytes.fault();

    ChunkBuffers buffers;
    // Folders made so far; each is made once, not once per file in it.
    std::unordered_set<std::string> folders;
    std::uint64_t local = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (bytes.u32(central) != centralSignature)
            bytes.fault();
        const std::string_view name = text(bytes.slice(central + centralLength, bytes.u16(central + 28)));
        const std::uint32_t attributes = bytes.u32(central + 38);
        if (unsafe(name, attributes))
            throw InstallError::unsafe();

        // The data's place comes from walking the local records, not from the central directory: they must
        // lie back to back from the start of the file.
        const std::uint64_t start = local + localLength + bytes.u16(local + 26) + bytes.u16(local + 28);
        const std::span<const std::byte> data = bytes.slice(start, bytes.u32(central + 20));
        local = start + data.size();

        const fs::path path = entryPath(into, name);
        const fs::path parent = path.parent_path();
        if (!folders.contains(parent.native())) {
            files.createFolder(parent);
            folders.insert(parent.native());
        }

        std::optional<File> file;
        try {
            file.emplace(files.createFile(path));
        } catch (const std::system_error&) {
            bytes.fault();
        }
        const std::uint32_t size = bytes.u32(central + 24);
        const std::optional<Written> written =
            write(data, bytes.u16(central + 10) == 8, size, *file, buffers);
        file->close();
        if (!written || written->size != size || written->crc != bytes.u32(central + 16))
            bytes.fault();

        files.setPermissions(path, static_cast<fs::perms>((attributes >> 16) & 0777));

        central += centralLength + name.size() + bytes.u16(central + 30) + bytes.u16(central + 32);
    }
}

std::optional<ZipReader::Written> ZipReader::write(std::span<const std::byte> bytes, bool inflating,
                                                   std::uint64_t atMost, File& into) {
    ChunkBuffers buffers;
    return write(bytes, inflating, atMost, into, buffers);
}

std::optional<ZipReader::Written> ZipReader::write(std::span<const std::byte> bytes, bool inflating,
                                                   std::uint64_t atMost, File& into, ChunkBuffers& buffers) {
    const auto* input = reinterpret_cast<const Bytef*>(bytes.data());
    if (!inflating) {
        // Stored data longer than the declared size plus a chunk cannot match it; writing all of it would let
        // one entry put far more on disk than it declares, so only that much is written, and the size check
        // refuses the entry.
        const std::span<const std::byte> kept =
            bytes.first(std::min<std::uint64_t>(bytes.size(), atMost + chunk));
        into.write(kept);
        return Written{kept.size(), static_cast<std::uint32_t>(crc32_z(0, input, kept.size()))};
    }

    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return std::nullopt;
    // zlib counts input in 32 bits; an entry's compressed size is a 32-bit field, so it fits.
    stream.next_in = input;
    stream.avail_in = static_cast<uInt>(bytes.size());

    std::uint64_t total = 0;
    int result = Z_OK;
    std::uint32_t crc = 0;
    try {
        // A large entry is written by a second thread while this one inflates.
        ChunkWriter output(into, bytes.size() >= threadedFrom, buffers);
        do {
            const std::span<unsigned char> room = output.room();
            stream.next_out = room.data();
            stream.avail_out = static_cast<uInt>(room.size());
            result = inflate(&stream, Z_NO_FLUSH);
            const std::size_t produced = room.size() - stream.avail_out;
            output.commit(produced);
            total += produced;
        } while (result == Z_OK && total <= atMost && !output.failed());
        crc = output.finish();
    } catch (...) {
        inflateEnd(&stream);
        throw;
    }
    const bool complete = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete)
        return std::nullopt;
    return Written{total, crc};
}

} // namespace vorlanti
