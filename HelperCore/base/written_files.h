#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace vorlanti {

// The SHA-256 of every file an unpacking wrote, taken from the bytes on their way to the file, so that the
// bundle's signature check need not read them back. A file is known by its identity on the volume (device and
// inode), not by its name, and is trusted only while its size and modification time are still those seen
// right after writing; a file written more than once is not known at all, since its bytes are the last
// writer's and writers may overlap. Safe to fill from several threads at once.
class WrittenFiles {
public:
    // The file open on `descriptor` has been written in full and holds bytes with this digest (lower-case
    // hexadecimal). Looks at the descriptor itself; a file that cannot be looked at is simply not known.
    void add(int descriptor, std::string digest);

    // The digest of the file that `info` (from lstat) describes, when it is known and unchanged.
    std::optional<std::string> digestOf(const struct stat& info) const;

    bool empty() const;

    // Forgets every file, for files that are gone (and whose identities a new file may take).
    void clear();

private:
    struct Known {
        std::int64_t size = 0;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        std::optional<std::string> digest; // none once the file was written twice
    };
    mutable std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, Known> files_;
};

} // namespace vorlanti
