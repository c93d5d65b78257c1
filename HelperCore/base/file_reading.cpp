// Reading a file at given offsets, for following a download while it is still being written, and letting go
// of what was read.

#include "base/file_system.h"
#include "base/file_system_calls.h"
#include "base/write_pace.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorlanti {

namespace fs = std::filesystem;
using namespace files;

// Positioned reads, hole punching, cutting short and block accounting, each asking the fault hook
// before its main system call. A reader shares the hook and the pace but gets no count of
// unflushed bytes, which only write-back uses. Reading keeps no position between calls, so the
// caller tracks offsets itself, and also where the last release ended.
File FileSystem::openForReading(const fs::path& path) const {
    return File(openToRead(path), path, fault_, pace_, nullptr);
}

std::size_t File::readAt(std::span<std::byte> into, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < into.size()) {
        if (std::error_code error = injected(FileOp::read))
            vorlanti::files::fail("cannot read the file", path_, error);
        const ssize_t count =
            ::pread(descriptor_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            vorlanti::files::fail("cannot read the file", path_, lastError());
        }
        // Zero is the end of the file as it stands now; if the file has grown since, a later call
        // from `offset + done` gets the rest.
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    return done;
}

std::optional<std::uint64_t> File::letGo(std::uint64_t from, std::uint64_t to) {
#ifdef __linux__
    if (block_ == 0) {
        struct stat info {};
        // The volume's block, or the page where it tells a smaller one: rounding to a larger unit frees less,
        // never a byte outside the range.
        block_ = ::fstat(descriptor_, &info) == 0 && info.st_blksize > 4096
                     ? static_cast<std::uint64_t>(info.st_blksize)
                     : 4096;
    }
    // Rounds the start up and the end down: with 4096-byte blocks, 5000 to 13000 gives 8192 to
    // 12288, while 5000 to 8000 gives 8192 and 4096, so nothing is freed.
    const std::uint64_t first = (from + block_ - 1) / block_ * block_;
    const std::uint64_t last = to / block_ * block_;
    if (first >= last)
        return from;
    if (injected(FileOp::letGo))
        return std::nullopt;
    for (;;) {
        // Linux accepts hole punching only together with the keep-size flag.
        if (::fallocate(descriptor_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(first),
                        static_cast<off_t>(last - first)) == 0)
            return last;
        if (errno != EINTR)
            return std::nullopt;
    }
#else
    (void)from;
    (void)to;
    return std::nullopt;
#endif
}

void File::truncate(std::uint64_t size) {
    // Shares letGo's fault operation, yet a failure is reported as a failed write.
    std::error_code error = injected(FileOp::letGo);
    if (!error && ::ftruncate(descriptor_, static_cast<off_t>(size)) != 0)
        error = lastError();
    if (error)
        fail(FileOp::write, error);
}

std::uint64_t FileSystem::allocatedSize(const fs::path& path) const {
    std::error_code error = injected(FileOp::exists, path);
    struct stat info {};
    if (!error && ::lstat(path.c_str(), &info) != 0)
        error = lastError();
    if (error)
        fail("cannot look at", path, error);
    // Linux counts st_blocks in 512-byte units whatever the volume's block size: 8 means 4096
    // bytes.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

} // namespace vorlanti
