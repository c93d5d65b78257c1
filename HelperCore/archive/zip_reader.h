#pragma once

#include "base/file_system.h"
#include "base/install_context.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorlanti {

class ChunkBuffers;
class Inflater;
class Sha256;
class WrittenFiles;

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

    // One entry as the central directory and the local records place it.
    struct Listed {
        std::filesystem::path path; // under the folder unpacked into
        std::uint64_t offset = 0;   // of its data in the archive
        std::uint64_t length = 0;   // of its data
        bool inflating = false;
        std::uint32_t size = 0; // uncompressed, as the central directory declares it
        std::uint32_t crc = 0;
        std::filesystem::perms permissions{};
    };
    // What an archive lists, judged by the same rules as unzip() judges it before writing: the entries up to
    // the first structural fault or unsafe name, that fault (none when every entry was found), and the sum of
    // the sizes declared. Throws InstallError `unpack` when there is no end record at the end.
    struct Catalogue {
        std::vector<Listed> entries;
        std::exception_ptr fault;
        std::uint64_t declared = 0;
    };
    static Catalogue catalogue(std::span<const std::byte> archive, const std::filesystem::path& path,
                               const std::filesystem::path& into);

    // The rules every entry is held to, for archives read some other way: whether its name or mode could
    // reach outside the folder, the path its file gets under `into`, and that file's permissions.
    static bool unsafeEntry(std::string_view name, std::uint32_t attributes);
    static std::filesystem::path entryPath(const std::filesystem::path& into, std::string_view name);
    static std::filesystem::perms entryPermissions(std::uint16_t madeBy, std::uint32_t attributes);

    // Unpacks every entry of the archive into `into` (made, with missing parents, if absent) as regular
    // files. A file keeps the owner's permission bits the archive records, and its group's and others' read
    // and execute bits but never their write bit, whatever the umask; an entry that records no Unix mode gets
    // 0644. The folders it makes get 0755 less the umask. With `written`, every file's SHA-256 is taken from
    // its bytes as they are written and added there. Throws InstallError `unpack` for a structural fault,
    // failed inflation, or a size or CRC-32 that does not match; `noSpace` when the sizes the archive
    // declares are beyond the free space of the target's volume; `unsafe` for an entry that could reach
    // outside `into`; and the file layer's error otherwise (a full volume among them). Entries are written by
    // a few threads at once, but the outcome is that of a walk in archive order: the error thrown is the one
    // of the first entry, in that order, that fails, and entries after a failing one may or may not have been
    // written. What was written before it stays.
    //
    // Every writing thread looks at the context's stop request at every 64 KiB it writes and ends the
    // unpacking with Cancelled, which then goes before any other error; how many bytes have reached their
    // files is told to the context's progress as they go (the phase `unpacking`, without the plug-in's name).
    static void unzip(const FileSystem& files, const std::filesystem::path& archive,
                      const std::filesystem::path& into, WrittenFiles* written = nullptr,
                      const InstallContext& context = {});

    // Writes one entry's data to an open file: stored data as it is, deflate data inflated, and returns what
    // was written. At most `atMost` + 65,536 bytes reach the file: inflated output stops once it passes
    // `atMost`, and stored data beyond that much is left out (the size then differs from `atMost`). Returns
    // nothing when the data cannot be inflated completely (corrupt, truncated, followed by stray bytes,
    // needing a preset dictionary, or longer than the bound); throws only when writing to the file fails.
    static std::optional<Written> write(std::span<const std::byte> bytes, bool inflating,
                                        std::uint64_t atMost, File& into);
    // The same with a given inflater, so that inflaters can be compared through the reader's own loop.
    static std::optional<Written> write(std::span<const std::byte> bytes, bool inflating,
                                        std::uint64_t atMost, File& into, Inflater& inflater);

private:
    struct Entry;
    class Walk;
    class Unpacking;

    // The same, with an inflater and block memory that the caller keeps from one entry to the next, a digest
    // that, when given, is fed every byte that reaches the file, and the unpacking whose stop request is
    // looked at and whose progress is told at every chunk.
    static std::optional<Written> write(std::span<const std::byte> bytes, bool inflating,
                                        std::uint64_t atMost, File& into, Inflater& inflater,
                                        ChunkBuffers& buffers, Sha256* digest = nullptr,
                                        Unpacking* unpacking = nullptr);
};

} // namespace vorlanti
