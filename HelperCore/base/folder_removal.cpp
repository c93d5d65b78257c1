#include "base/file_system.h"
#include "base/file_system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <functional>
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

namespace {

// One folder of the walk, with its entries as read when it was opened. Paths are kept as plain text: a deep
// tree's paths have many components, and building each as a path object would cost time in the square of the
// depth.
struct Level {
    std::string path;
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::pair<std::string, bool>> entries; // name, is a folder
    std::size_t next = 0;
};

// A failure injected for removing the path, if any.
using RemoveFault = std::function<std::error_code(const std::string& path)>;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder open as `fd`, with its identity and its entries.
Level openLevel(int fd, std::string path, std::string name) {
    Level level;
    level.path = std::move(path);
    level.name = std::move(name);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        fail("cannot remove", level.path, lastError());
    level.device = info.st_dev;
    level.inode = info.st_ino;
    const int listing = ::dup(fd);
    DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (stream == nullptr) {
        const std::error_code error = lastError();
        if (listing >= 0)
            ::close(listing);
        fail("cannot remove", level.path, error);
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
            folder = ::fstatat(fd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode);
        }
        level.entries.emplace_back(std::string(name), folder);
    }
    ::closedir(stream);
    if (error)
        fail("cannot remove", level.path, error);
    return level;
}

// Removes a name that is not a folder from the folder open as `fd`; one already gone counts as removed.
void removeEntry(int fd, const std::string& name, const std::string& path, const RemoveFault& fault) {
    std::error_code error = fault(path);
    if (!error && ::unlinkat(fd, name.c_str(), 0) != 0)
        error = lastError();
    if (error && !is(error, std::errc::no_such_file_or_directory))
        fail("cannot remove", path, error);
}

// Climbs from the emptied folder `left` (open as `fd`) to its parent `parent`, checked to be the folder the
// walk came from, and removes `left` there.
void climbAndRemove(Descriptor& fd, const Level& left, const Level& parent, const RemoveFault& fault) {
    const int up = ::openat(fd.get(), "..", folderFlags);
    if (up < 0)
        fail("cannot remove", left.path, lastError());
    fd.reset(up);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail("cannot remove", left.path, lastError());
    if (info.st_dev != parent.device || info.st_ino != parent.inode) // moved under us
        fail("cannot remove", left.path, std::make_error_code(std::errc::resource_unavailable_try_again));
    std::error_code error = fault(left.path);
    if (!error && ::unlinkat(fd.get(), left.name.c_str(), AT_REMOVEDIR) != 0)
        error = lastError();
    if (error)
        fail("cannot remove", left.path, error);
}

} // namespace

// Removes a folder tree through descriptors opened without following links, so a link inside is removed as
// a name and never leads the removal elsewhere. Only one folder is open at a time (the walk climbs back
// through "..", checked against the folder it came from), so no tree is too deep to remove.
void FileSystem::removeFolder(const fs::path& folder) const {
    const RemoveFault fault = [this](const std::string& path) {
        return fault_ ? injected(FileOp::remove, path) : std::error_code();
    };
    Descriptor fd(::open(folder.c_str(), folderFlags));
    if (fd.get() < 0)
        fail("cannot remove", folder, lastError());
    std::vector<Level> levels;
    levels.push_back(openLevel(fd.get(), folder.string(), folder.filename().string()));

    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const auto& [name, isFolder] = level.entries[level.next++];
            std::string child = level.path + "/" + name;
            if (!isFolder) {
                removeEntry(fd.get(), name, child, fault);
                continue;
            }
            const int inner = ::openat(fd.get(), name.c_str(), folderFlags);
            if (inner < 0)
                fail("cannot remove", child, lastError());
            fd.reset(inner);
            std::string innerName = name;
            levels.push_back(openLevel(fd.get(), std::move(child), std::move(innerName)));
            continue;
        }
        // This folder is empty now: remove it from its parent.
        const Level left = std::move(level);
        levels.pop_back();
        if (!levels.empty()) {
            climbAndRemove(fd, left, levels.back(), fault);
            continue;
        }
        fd.reset(-1);
        std::error_code error = injected(FileOp::remove, left.path);
        if (!error && ::rmdir(left.path.c_str()) != 0)
            error = lastError();
        if (error)
            fail("cannot remove", left.path, error);
    }
}

} // namespace vorlanti
