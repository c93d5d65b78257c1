#include "base/process_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace vorlanti {

std::optional<ProcessLock> ProcessLock::take(const std::filesystem::path& file, const FileSystem& files) {
    files.createFolderSynced(file.parent_path());
    // Not passed to children: the lock goes with this process.
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        ::close(descriptor);
        if (error == EWOULDBLOCK)
            return std::nullopt;
        throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
    }
    return ProcessLock(descriptor);
}

ProcessLock::ProcessLock(ProcessLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

ProcessLock& ProcessLock::operator=(ProcessLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far goes first, or its descriptor would leak.
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

ProcessLock::~ProcessLock() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

} // namespace vorlanti
