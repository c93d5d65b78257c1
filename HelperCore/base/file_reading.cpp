// Reading a file at given offsets, for following a download while it is still being written, and copying one
// file's bytes into another inside the system.

#include "base/file_system.h"
#include "base/file_system_calls.h"
#include "base/write_pace.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorlanti {

namespace fs = std::filesystem;
using namespace files;

File FileSystem::openForReading(const fs::path& path) const {
    return File(openToRead(path), path, fault_, pace_, nullptr);
}

void FileSystem::copyInto(const fs::path& from, File& to) const {
    Descriptor in(openToRead(from));
    // A copy is a write like any other: while writes are paced it goes a piece at a time, each in its turn.
    const std::size_t piece = pace_ && pace_->rate() ? std::size_t(1) << 20 : std::size_t(1) << 30;
    for (;;) {
        if (std::error_code error = injected(FileOp::write, to.path()))
            fail("cannot copy into", to.path(), error);
        if (pace_ && pace_->rate())
            pace_->take(piece);
        const ssize_t copied = ::copy_file_range(in.get(), nullptr, to.descriptor(), nullptr, piece, 0);
        if (copied == 0)
            return;
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            copyData(in.get(), to.descriptor(), to.path()); // from where copy_file_range left off
            return;
        }
        if (copied < 0)
            fail("cannot copy into", to.path(), lastError());
    }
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
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    return done;
}

} // namespace vorlanti
