#include "base/file_system.h"
#include "base/file_system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorlanti {

namespace fs = std::filesystem;
using namespace files;

void FileSystem::remove(const fs::path& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        fail("cannot remove", path, lastError());
    if (S_ISDIR(info.st_mode)) {
        removeFolder(path);
        return;
    }
    std::error_code error = injected(FileOp::remove, path);
    if (!error && ::unlink(path.c_str()) != 0)
        error = lastError();
    if (error)
        fail("cannot remove", path, error);
}

// Removes a folder tree through descriptors opened without following links, so a link inside is removed as
// a name and never leads the removal elsewhere. Only one folder is open at a time (the walk climbs back
// through "..", checked against the folder it came from), so no tree is too deep to remove.
void FileSystem::removeFolder(const fs::path& folder) const {
    // Paths are kept as plain text: a deep tree's paths have many components, and building each as a path
    // object would cost time in the square of the depth.
    struct Level {
        std::string path;
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<std::pair<std::string, bool>> entries; // name, is a folder
        std::size_t next = 0;
    };

    const auto openLevel = [](int fd, std::string path, std::string name) {
        Level level;
        level.path = std::move(path);
        level.name = std::move(name);
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            fail("cannot remove", path, lastError());
        level.device = info.st_dev;
        level.inode = info.st_ino;
        const int listing = ::dup(fd);
        DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (stream == nullptr) {
            const std::error_code error = lastError();
            if (listing >= 0)
                ::close(listing);
            fail("cannot remove", path, error);
        }
        std::error_code error;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) {
                if (errno != 0)
                    error = lastError();
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            bool folder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat child {};
                folder =
                    ::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode);
            }
            level.entries.emplace_back(std::string(name), folder);
        }
        ::closedir(stream);
        if (error)
            fail("cannot remove", path, error);
        return level;
    };

    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        fail("cannot remove", folder, lastError());
    std::vector<Level> levels;
    levels.push_back(openLevel(fd.get(), folder.string(), folder.filename().string()));

    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const auto& [name, isFolder] = level.entries[level.next++];
            std::string child = level.path + "/" + name;
            if (isFolder) {
                const int inner =
                    ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0)
                    fail("cannot remove", child, lastError());
                fd.reset(inner);
                std::string innerName = name;
                levels.push_back(openLevel(fd.get(), std::move(child), std::move(innerName)));
                continue;
            }
            std::error_code error = fault_ ? injected(FileOp::remove, child) : std::error_code();
            if (!error && ::unlinkat(fd.get(), name.c_str(), 0) != 0)
                error = lastError();
            if (error && !is(error, std::errc::no_such_file_or_directory))
                fail("cannot remove", child, error);
            continue;
        }

        // This folder is empty now: climb to its parent and remove it there.
        const std::string path = std::move(level.path);
        const std::string name = std::move(level.name);
        levels.pop_back();
        if (levels.empty()) {
            fd.reset(-1);
            std::error_code error = injected(FileOp::remove, path);
            if (!error && ::rmdir(path.c_str()) != 0)
                error = lastError();
            if (error)
                fail("cannot remove", path, error);
            return;
        }
        const int parent = ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent < 0)
            fail("cannot remove", path, lastError());
        fd.reset(parent);
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0)
            fail("cannot remove", path, lastError());
        if (info.st_dev != levels.back().device || info.st_ino != levels.back().inode) // moved under us
            fail("cannot remove", path, std::make_error_code(std::errc::resource_unavailable_try_again));
        std::error_code error = fault_ ? injected(FileOp::remove, path) : std::error_code();
        if (!error && ::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
            error = lastError();
        if (error)
            fail("cannot remove", path, error);
    }
}

} // namespace vorlanti
