#include "base/written_files.h"

namespace vorlanti {

void WrittenFiles::add(int descriptor, std::string digest) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        return;
    Known known{.size = info.st_size,
                .seconds = info.st_mtim.tv_sec,
                .nanoseconds = info.st_mtim.tv_nsec,
                .digest = std::move(digest)};
    std::lock_guard lock(mutex_);
    const auto [place, added] = files_.try_emplace({info.st_dev, info.st_ino}, std::move(known));
    // The entry stays without a digest, so a third add cannot make the file known again.
    if (!added)
        place->second.digest.reset();
}

std::optional<std::string> WrittenFiles::digestOf(const struct stat& info) const {
    std::lock_guard lock(mutex_);
    const auto found = files_.find({info.st_dev, info.st_ino});
    if (found == files_.end())
        return std::nullopt;
    const Known& known = found->second;
    // A size or time that differs, even by one nanosecond, makes the digest unusable.
    if (!S_ISREG(info.st_mode) || known.size != info.st_size || known.seconds != info.st_mtim.tv_sec ||
        known.nanoseconds != info.st_mtim.tv_nsec)
        return std::nullopt;
    // Still empty when the file was added twice.
    return known.digest;
}

bool WrittenFiles::empty() const {
    std::lock_guard lock(mutex_);
    return files_.empty();
}

void WrittenFiles::clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
}

} // namespace vorlanti
