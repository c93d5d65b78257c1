#include "base/file_system.h"
#include "base/file_system_calls.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// FileSystem::move, and the copy it makes when the item goes to another volume, where a rename cannot take it.

namespace vorlanti {

namespace fs = std::filesystem;
using namespace files;

void FileSystem::move(const fs::path& from, const fs::path& to) const {
    std::error_code error = injected(FileOp::rename, to);
    if (!error) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return;
        error = lastError();
    }
    if (!is(error, std::errc::cross_device_link))
        fail("cannot move", from, to, error);

    // Another volume: the copy is made under a temporary name beside the destination and renamed into place
    // only when it is whole; then the source leaves its name in one rename and is deleted. So at every
    // instant each of the two names holds a whole item or nothing, and what a process killed meanwhile leaves
    // lies under temporary names (isTemporaryOf). The copy's top item is created exclusively, so it is ours
    // to take away again when the copy fails; a destination that existed is never touched. Folders stay
    // writable until everything is in, so a failed copy can always be taken away again.
    struct stat occupied {};
    if (::lstat(to.c_str(), &occupied) == 0)
        fail("cannot move", from, to, std::make_error_code(std::errc::file_exists));
    const fs::path copy = to.parent_path() / temporaryName(to);
    bool created = false;
    std::vector<std::pair<fs::path, mode_t>> folders; // each after the folders inside it
    try {
        copyTree(from, copy, created, folders);
        for (const auto& [folder, permissions] : folders) {
            std::error_code error = injected(FileOp::setPermissions, folder);
            if (!error && ::chmod(folder.c_str(), permissions) != 0)
                error = lastError();
            if (!error)
                error = injected(FileOp::sync, folder);
            if (!error) {
                Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (fd.get() < 0 || ::fsync(fd.get()) != 0)
                    error = lastError();
            }
            if (error)
                fail("cannot copy", from, folder, error);
        }
        std::error_code renamed = injected(FileOp::rename, to);
        if (!renamed && ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            renamed = lastError();
        if (renamed)
            fail("cannot move", from, to, renamed);
    } catch (...) {
        if (created) {
            for (const auto& [folder, permissions] : folders)
                ::chmod(folder.c_str(), 0700);
            try {
                remove(copy);
            } catch (...) {
                // The copy error matters more than the remains of the copy.
            }
        }
        throw;
    }
    try {
        syncFolder(to.parent_path());
    } catch (...) {
        // The copy is in place; as for an atomic write, a failed flush of its folder cannot take it back.
    }

    // Should the source keep its name, both whole items stay and the error is thrown.
    const fs::path gone = from.parent_path() / temporaryName(from);
    error = injected(FileOp::rename, gone);
    if (!error && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, gone.c_str(), RENAME_NOREPLACE) != 0)
        error = lastError();
    if (error)
        fail("cannot remove the source of", from, to, error);
    // The move is done: its source's name is free and the destination whole. What a failed deletion leaves is
    // a hidden temporary item, not reported, so that the caller does not take back a move that happened.
    try {
        remove(gone);
    } catch (...) {
    }
}

void FileSystem::copyTree(const fs::path& from, const fs::path& to, bool& created,
                          std::vector<std::pair<fs::path, mode_t>>& folders) const {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0)
        fail("cannot move", from, to, lastError());
    const mode_t permissions = info.st_mode & 07777;
    if (std::error_code error = injected(FileOp::copy, to))
        fail("cannot copy", from, to, error);

    if (S_ISLNK(info.st_mode)) {
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        const ssize_t length = ::readlink(from.c_str(), target.data(), target.size());
        if (length < 0)
            fail("cannot copy", from, to, lastError());
        if (static_cast<std::size_t>(length) >= target.size()) // changed under us
            fail("cannot copy", from, to, std::make_error_code(std::errc::resource_unavailable_try_again));
        target.resize(static_cast<std::size_t>(length));
        if (::symlink(target.c_str(), to.c_str()) != 0)
            fail("cannot copy", from, to, lastError());
        created = true;
        return;
    }

    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0)
            fail("cannot copy", from, to, lastError());
        created = true;
        for (const fs::path& entry : listFolder(from)) {
            bool inner = false;
            copyTree(entry, to / entry.filename(), inner, folders);
        }
        folders.emplace_back(to, permissions);
        return;
    }

    if (!S_ISREG(info.st_mode))
        fail("cannot copy", from, to, std::make_error_code(std::errc::operation_not_supported));

    Descriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0)
        fail("cannot copy", from, to, lastError());
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        fail("cannot copy", from, to, lastError());
    created = true;
    copyData(in.get(), out.get(), to);
    std::error_code error = injected(FileOp::setPermissions, to);
    if (!error && ::fchmod(out.get(), permissions) != 0)
        error = lastError();
    if (!error)
        error = injected(FileOp::sync, to);
    // Flushed before the source goes, so a crash cannot leave neither whole.
    if (!error && ::fsync(out.get()) != 0)
        error = lastError();
    if (!error)
        error = injected(FileOp::close, to);
    if (::close(out.release()) != 0 && !error)
        error = lastError();
    if (error)
        fail("cannot copy", from, to, error);
}

void FileSystem::copyData(int in, int out, const fs::path& to) const {
    bool plain = false; // sendfile refused: copy through a buffer
    std::vector<char> buffer;
    for (;;) {
        if (std::error_code error = injected(FileOp::write, to))
            fail("cannot copy into", to, error);
        ssize_t copied = 0;
        if (!plain) {
            copied = ::sendfile(out, in, nullptr, 1 << 30);
            if (copied < 0 && (errno == EINVAL || errno == ENOSYS)) {
                plain = true;
                buffer.resize(1 << 20);
                continue;
            }
        } else {
            copied = ::read(in, buffer.data(), buffer.size());
            if (copied > 0) {
                std::string_view rest(buffer.data(), static_cast<std::size_t>(copied));
                while (!rest.empty()) {
                    const ssize_t written = ::write(out, rest.data(), rest.size());
                    if (written < 0 && errno == EINTR)
                        continue;
                    if (written < 0)
                        fail("cannot copy into", to, lastError());
                    rest.remove_prefix(static_cast<std::size_t>(written));
                }
            }
        }
        if (copied == 0)
            return;
        if (copied < 0 && errno != EINTR)
            fail("cannot copy into", to, lastError());
    }
}

} // namespace vorlanti
