/*
 * Does the installer's file work directly on Linux system calls and turns their failures into
 * filesystem_error. Before the real call, most operations ask an optional fault function, shared
 * by a FileSystem and the File objects it opens; an error it returns is handled as if the system
 * had reported it. Changes that must not be seen half done, in move() and writeAtomic(), are built
 * under a hidden temporary name beside the target and renamed into place. Callers can recognise
 * leftovers of an interrupted run with isTemporaryOf(). Removal walks folders through open
 * descriptors, so links inside a tree are not followed.
 */
#include "installer/file_system.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

// Must be called right after the failing system call, since a later call, even a close, may
// overwrite errno.
std::error_code lastError() {
    return {errno, std::system_category()};
}

[[noreturn]] void fail(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

[[noreturn]] void fail(const char* what, const fs::path& from, const fs::path& to, std::error_code error) {
    throw fs::filesystem_error(what, from, to, error);
}

// Compares against the portable condition, so a system error such as ENOENT matches
// errc::no_such_file_or_directory although the two belong to different categories.
bool is(std::error_code error, std::errc condition) {
    return error == std::make_error_condition(condition);
}

// Closes a descriptor when it goes out of scope; for descriptors whose close has nothing to report.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
    // nothing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the old descriptor first, so a new one that is opened relative to the old must
    // already be open when it is passed in.
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Uses stat, so a link that leads to a folder counts as a folder.
bool isFolder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Drops the set-user, set-group and sticky bits, so permissions given by a caller cannot set them.
mode_t permissionBits(fs::perms permissions) {
    return static_cast<mode_t>(permissions) & 0777;
}

constexpr std::string_view temporaryMark = ".tmp-";
// Must equal the number of digits temporaryName() appends, because isTemporaryOf() checks the
// exact length.
constexpr std::size_t temporaryDigits = 16;

// "." + the target's name + ".tmp-" + 16 hexadecimal digits: hidden, and never a name a plug-in folder scan
// or a reader of the target looks at.
std::string temporaryName(const fs::path& target) {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device random;
    std::string suffix;
    // Four random values give four digits each, 16 in all. The lowest four bits come first, so a
    // value ending in hexadecimal 12ab adds "ba21".
    for (int i = 0; i < 4; ++i) {
        auto value = random();
        for (int j = 0; j < 4; ++j, value >>= 4)
            suffix += digits[value & 15];
    }
    return "." + target.filename().string() + std::string(temporaryMark) + suffix;
}

} // namespace

std::string_view name(FileOp op) {
    switch (op) {
    case FileOp::exists:
        return "exists";
    case FileOp::createFolder:
        return "createFolder";
    case FileOp::listFolder:
        return "listFolder";
    case FileOp::rename:
        return "rename";
    case FileOp::copy:
        return "copy";
    case FileOp::remove:
        return "remove";
    case FileOp::createFile:
        return "createFile";
    case FileOp::open:
        return "open";
    case FileOp::read:
        return "read";
    case FileOp::write:
        return "write";
    case FileOp::close:
        return "close";
    case FileOp::sync:
        return "sync";
    case FileOp::syncFolder:
        return "syncFolder";
    case FileOp::setPermissions:
        return "setPermissions";
    case FileOp::freeSpace:
        return "freeSpace";
    case FileOp::map:
        return "map";
    }
    return "?";
}

// ---- File

File::File(int descriptor, fs::path path, std::shared_ptr<const FileFault> fault)
    : descriptor_(descriptor), path_(std::move(path)), fault_(std::move(fault)) {}

// The source is left with -1, so only one of the two objects closes the descriptor.
File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)),
      fault_(std::move(other.fault_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
        fault_ = std::move(other.fault_);
    }
    return *this;
}

// A failure to close goes unnoticed here. Code that needs to know whether its data arrived must
// call close() itself first.
File::~File() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// Returns an empty error, meaning go on with the real call, when there is no fault object or it
// holds no function.
std::error_code File::injected(FileOp op) const {
    if (fault_ && *fault_)
        return (*fault_)(op, path_);
    return {};
}

// The cases need no break, because the function each one calls does not return.
void File::fail(FileOp op, std::error_code error) const {
    switch (op) {
    case FileOp::write:
        vorlanti::fail("cannot write to the file", path_, error);
    case FileOp::sync:
        vorlanti::fail("cannot flush the file", path_, error);
    case FileOp::close:
        vorlanti::fail("cannot close the file", path_, error);
    case FileOp::setPermissions:
        vorlanti::fail("cannot set the file's permissions", path_, error);
    default:
        vorlanti::fail("cannot use the file", path_, error);
    }
}

void File::write(std::string_view bytes) {
    write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Writes the whole span or throws. The system may take fewer bytes than offered: if it takes 60 of
// 100, the loop goes round again with the remaining 40. The fault function is asked before each
// attempt, so a failure can also be injected after part of the data is written. A closed file
// fails even for an empty span.
void File::write(std::span<const std::byte> bytes) {
    if (descriptor_ < 0)
        fail(FileOp::write, std::make_error_code(std::errc::bad_file_descriptor));
    while (!bytes.empty()) {
        if (auto error = injected(FileOp::write))
            fail(FileOp::write, error);
        const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(FileOp::write, lastError());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void File::setPermissions(fs::perms permissions) {
    std::error_code error = injected(FileOp::setPermissions);
    if (!error && ::fchmod(descriptor_, permissionBits(permissions)) != 0)
        error = lastError();
    if (error)
        fail(FileOp::setPermissions, error);
}

// Returns once the system has flushed the file's data to the device. writeAtomic() needs this
// before its rename.
void File::sync() {
    std::error_code error = injected(FileOp::sync);
    if (!error && ::fsync(descriptor_) != 0)
        error = lastError();
    if (error)
        fail(FileOp::sync, error);
}

void File::close() {
    // Closing a second time, or closing a moved-from file, does nothing.
    if (descriptor_ < 0)
        return;
    // An injected error does not skip the real close below, so the descriptor is not leaked; the
    // injected error is then the one reported.
    std::error_code error = injected(FileOp::close);
    // The descriptor is gone after close() even when it reports a failure, so it is never closed twice.
    if (::close(std::exchange(descriptor_, -1)) != 0 && !error)
        error = lastError();
    if (error)
        fail(FileOp::close, error);
}

// ---- MappedFile

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// Unmaps what this object held before taking over the other's mapping. The other is left null with
// size zero, so the region is unmapped once.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_ != nullptr)
            ::munmap(data_, size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

// ---- FileSystem

FileSystem::FileSystem(FileFault fault) : fault_(std::make_shared<const FileFault>(std::move(fault))) {}

std::error_code FileSystem::injected(FileOp op, const fs::path& path) const {
    if (fault_ && *fault_)
        return (*fault_)(op, path);
    return {};
}

// HOME is used only when it is an absolute path; unset, empty or relative, it gives way to the
// password database. The entry found there points into the local buffer, so its folder is turned
// into a path of its own before returning.
fs::path FileSystem::homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    std::array<char, 16384> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    fail("cannot find the home folder", fs::path(),
         std::make_error_code(std::errc::no_such_file_or_directory));
}

// Looks at the name itself with lstat, so a link whose target is gone still exists. Only a missing
// name, or a parent that is not a folder, means false; other errors, such as a denied search, are
// thrown because they leave the question open.
bool FileSystem::exists(const fs::path& path) const {
    std::error_code error = injected(FileOp::exists, path);
    struct stat info {};
    if (!error) {
        if (::lstat(path.c_str(), &info) == 0)
            return true;
        error = lastError();
    }
    if (is(error, std::errc::no_such_file_or_directory) || is(error, std::errc::not_a_directory))
        return false;
    fail("cannot look at the path", path, error);
}

void FileSystem::createFolder(const fs::path& folder) const {
    // A trailing slash leaves an empty last component, so "a/b/" is reduced to "a/b" before the
    // walk.
    const fs::path target =
        folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
    const auto makeOne = [this](const fs::path& path) {
        std::error_code error = injected(FileOp::createFolder, path);
        if (!error && ::mkdir(path.c_str(), 0777) != 0)
            error = lastError();
        // A folder that is already there is a success, also when another process makes it between
        // two steps. A file of that name stays an error.
        if (is(error, std::errc::file_exists) && isFolder(path))
            return std::error_code();
        return error;
    };
    // Walk up to the nearest folder that exists, then create the missing ones downwards. A loop rather than
    // recursion: an archive may name very deep folders.
    std::vector<fs::path> missing;
    fs::path current = target;
    for (;;) {
        // With only /a present, a request for /a/b/c fails on c, then creates b and leaves the
        // loop; the second loop creates c. Going up is worthwhile only for a missing parent, so
        // other errors end the walk at once.
        const std::error_code error = makeOne(current);
        if (!error)
            break;
        const fs::path parent = current.parent_path();
        if (!is(error, std::errc::no_such_file_or_directory) || parent.empty() || parent == current)
            fail("cannot create the folder", current, error);
        missing.push_back(current);
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (const std::error_code error = makeOne(*it))
            fail("cannot create the folder", *it, error);
}

std::vector<fs::path> FileSystem::listFolder(const fs::path& folder) const {
    std::error_code error = injected(FileOp::listFolder, folder);
    DIR* stream = nullptr;
    if (!error && (stream = ::opendir(folder.c_str())) == nullptr)
        error = lastError();
    if (error)
        fail("cannot list the folder", folder, error);
    std::vector<fs::path> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            error = errno != 0 ? lastError() : std::error_code();
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            entries.push_back(folder / name);
    }
    ::closedir(stream);
    if (error)
        fail("cannot list the folder", folder, error);
    return entries;
}

// Moves a file, link or folder and never replaces an existing destination. On one volume this is a
// single rename, and RENAME_NOREPLACE lets the kernel refuse a taken name with no gap between
// check and move. Only a cross-device error leads to the copy below; others, a taken destination
// among them, are thrown.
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
    // Refuses a taken destination before a possibly long copy; a dangling link counts as taken
    // too. An item that appears during the copy is caught by the final rename, which does not
    // replace either.
    if (::lstat(to.c_str(), &occupied) == 0)
        fail("cannot move", from, to, std::make_error_code(std::errc::file_exists));
    const fs::path copy = to.parent_path() / temporaryName(to);
    bool created = false;
    std::vector<std::pair<fs::path, mode_t>> folders; // each after the folders inside it
    try {
        copyTree(from, copy, created, folders);
        // Inner folders come before the ones that hold them, so a parent's final permissions
        // cannot bar the way to a child still waiting for its own. Each folder is then flushed, so
        // that its entries are on disk before the source is given up.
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
        // Only a copy this call made may be deleted. Its folders may already carry their final,
        // perhaps read-only permissions, which would keep their entries from being removed, so
        // they are opened up again first.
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
    // A rename within the source's own folder frees the name in one step. Deleting the source
    // directly could leave half a folder under its real name if it were interrupted.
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

// Copies one item and, for a folder, what is inside it. It sets "created" as soon as the item
// exists under the new name, so that move() knows even after an exception whether there is
// something to take away.
void FileSystem::copyTree(const fs::path& from, const fs::path& to, bool& created,
                          std::vector<std::pair<fs::path, mode_t>>& folders) const {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0)
        fail("cannot move", from, to, lastError());
    // Unlike permissionBits(), this keeps the set-user, set-group and sticky bits, as the copy is
    // to stand in for the original.
    const mode_t permissions = info.st_mode & 07777;
    if (std::error_code error = injected(FileOp::copy, to))
        fail("cannot copy", from, to, error);

    if (S_ISLNK(info.st_mode)) {
        // One byte more than the reported length shows whether the link grew: for a target of 10
        // bytes the buffer has 11, so a result of 10 is whole, while 11 may have been cut off.
        // readlink adds no terminator, hence the resize afterwards.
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
        // Private and writable while it is filled. The source's own permissions are noted after
        // the entries are copied and are applied by move().
        if (::mkdir(to.c_str(), 0700) != 0)
            fail("cannot copy", from, to, lastError());
        created = true;
        for (const fs::path& entry : listFolder(from)) {
            // The flag of an inner item is not needed: removing the top item takes the whole copy
            // with it.
            bool inner = false;
            copyTree(entry, to / entry.filename(), inner, folders);
        }
        folders.emplace_back(to, permissions);
        return;
    }

    // Sockets, pipes and device nodes have no contents to copy, so a tree that holds one cannot
    // move to another volume.
    if (!S_ISREG(info.st_mode))
        fail("cannot copy", from, to, std::make_error_code(std::errc::operation_not_supported));

    Descriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0)
        fail("cannot copy", from, to, lastError());
    // O_EXCL makes the call fail rather than write into something already there. The mode stays
    // private until the contents are complete.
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
    // Closed by hand because the system may report a late write error here, which the destructor
    // would swallow. release() keeps the destructor from closing the same number again.
    if (::close(out.release()) != 0 && !error)
        error = lastError();
    if (error)
        fail("cannot copy", from, to, error);
}

// Copies from the current position of "in" to its end, using sendfile where the system allows it
// for these files and a one-megabyte buffer otherwise.
void FileSystem::copyData(int in, int out, const fs::path& to) const {
    bool plain = false; // sendfile refused: copy through a buffer
    std::vector<char> buffer;
    for (;;) {
        if (std::error_code error = injected(FileOp::write, to))
            fail("cannot copy into", to, error);
        ssize_t copied = 0;
        if (!plain) {
            // The null offset makes sendfile advance the position of "in" itself, so a later
            // round, or the buffered copy, carries on where it stopped. One call moves at most one
            // gibibyte; larger files take more rounds.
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
                // A write may take only part of the buffer, and the rest must go out before the
                // next read overwrites it.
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
        // An interrupted call falls through to another round of the loop.
        if (copied < 0 && errno != EINTR)
            fail("cannot copy into", to, lastError());
    }
}

// Removes a file, a link or a whole folder tree. A link to a folder is removed as a link, because
// lstat does not follow it. A path that does not exist is an error.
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
        // Index of the next entry to deal with; it lets the walk resume in a parent after coming
        // back from a child.
        std::size_t next = 0;
    };

    // Reads the complete list of entries before anything in the folder is deleted, so the
    // deletions cannot disturb the reading. Device and inode are kept so that the way back up can
    // be verified.
    const auto openLevel = [](int fd, std::string path, std::string name) {
        Level level;
        level.path = std::move(path);
        level.name = std::move(name);
        struct stat info {};
        if (::fstat(fd, &info) != 0)
            fail("cannot remove", path, lastError());
        level.device = info.st_dev;
        level.inode = info.st_ino;
        // closedir also closes the descriptor its stream was made from, so the stream gets a
        // duplicate and the caller's descriptor stays open for openat and unlinkat.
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
            // Some file systems do not give the type with the name, so it is asked for separately.
            // If that fails too, the entry is treated as a file and the attempt to unlink it
            // brings out the error.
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

    // At the top of each round, fd is open on the folder that levels.back() describes. For
    // a/b/c.txt the walk opens a, then b, unlinks c.txt, climbs back to a, removes b there, and
    // finally removes a by its path.
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const auto& [name, isFolder] = level.entries[level.next++];
            std::string child = level.path + "/" + name;
            if (isFolder) {
                // O_NOFOLLOW makes this fail if the folder was swapped for a link after it was
                // listed.
                const int inner =
                    ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner < 0)
                    fail("cannot remove", child, lastError());
                fd.reset(inner);
                std::string innerName = name;
                levels.push_back(openLevel(fd.get(), std::move(child), std::move(innerName)));
                continue;
            }
            // The path object is built only when there is a fault function to receive it, which
            // spares the cost for each file of a large tree.
            std::error_code error = fault_ ? injected(FileOp::remove, child) : std::error_code();
            if (!error && ::unlinkat(fd.get(), name.c_str(), 0) != 0)
                error = lastError();
            // A file that somebody else deleted meanwhile is as good as removed.
            if (error && !is(error, std::errc::no_such_file_or_directory))
                fail("cannot remove", child, error);
            continue;
        }

        // This folder is empty now: climb to its parent and remove it there.
        const std::string path = std::move(level.path);
        const std::string name = std::move(level.name);
        levels.pop_back();
        // The starting folder has no level above it, so it is removed by its path, after its
        // descriptor is closed.
        if (levels.empty()) {
            fd.reset(-1);
            std::error_code error = injected(FileOp::remove, path);
            if (!error && ::rmdir(path.c_str()) != 0)
                error = lastError();
            if (error)
                fail("cannot remove", path, error);
            return;
        }
        // Opened relative to the emptied folder, whose descriptor must therefore stay open until
        // this call is done.
        const int parent = ::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent < 0)
            fail("cannot remove", path, lastError());
        fd.reset(parent);
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0)
            fail("cannot remove", path, lastError());
        // If the emptied folder was moved elsewhere during the walk, ".." leads to a stranger.
        // Going on would delete names in the wrong folder, so the removal stops.
        if (info.st_dev != levels.back().device || info.st_ino != levels.back().inode) // moved under us
            fail("cannot remove", path, std::make_error_code(std::errc::resource_unavailable_try_again));
        std::error_code error = fault_ ? injected(FileOp::remove, path) : std::error_code();
        if (!error && ::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
            error = lastError();
        if (error)
            fail("cannot remove", path, error);
    }
}

// The operation passed in decides both what the fault function is asked and which message an error
// carries. O_CLOEXEC keeps the descriptor out of programs started later, and the process's umask
// narrows the 0666 mode.
File FileSystem::openFile(const fs::path& path, int flags, FileOp op) const {
    std::error_code error = injected(op, path);
    int fd = -1;
    if (!error && (fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666)) < 0)
        error = lastError();
    if (error)
        fail(op == FileOp::createFile ? "cannot create the file" : "cannot open the file", path, error);
    return File(fd, path, fault_);
}

File FileSystem::createFile(const fs::path& path) const {
    std::error_code error = injected(FileOp::createFile, path);
    int fd = -1;
    if (!error) {
        // Empties an existing regular file. O_NOFOLLOW guards only the last component; links among
        // the parent folders are still followed.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == ELOOP || errno == EACCES)) {
            // A link sits at the path: replace the link itself rather than write where it points. Or a file we
            // may not write to (an earlier entry of the same name that was made read-only): replace it too,
            // which needs only the folder's permission, as a new file at the name would.
            if (::unlink(path.c_str()) == 0 || errno == ENOENT)
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        if (fd < 0)
            error = lastError();
    }
    if (error)
        fail("cannot create the file", path, error);
    return File(fd, path, fault_);
}

// Opens an existing file without creating or truncating it, so writes start over the present
// contents from the beginning.
File FileSystem::openForWriting(const fs::path& path) const {
    return openFile(path, O_WRONLY, FileOp::open);
}

// chmod follows links, so for a link the permissions of its target change.
void FileSystem::setPermissions(const fs::path& path, fs::perms permissions) const {
    std::error_code error = injected(FileOp::setPermissions, path);
    if (!error && ::chmod(path.c_str(), permissionBits(permissions)) != 0)
        error = lastError();
    if (error)
        fail("cannot set the permissions of", path, error);
}

// Returns a bare descriptor that the caller owns; readFile() and map() wrap it in a Descriptor at
// once.
int FileSystem::openToRead(const fs::path& path) const {
    std::error_code error = injected(FileOp::open, path);
    int fd = -1;
    if (!error && (fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        error = lastError();
    if (error)
        fail("cannot open the file", path, error);
    return fd;
}

std::string FileSystem::readFile(const fs::path& path) const {
    Descriptor fd(openToRead(path));
    std::error_code error;
    struct stat info {};
    std::string bytes;
    // The size only saves reallocations. The loop reads until the system reports the end, so a
    // file that grows or shrinks meanwhile, or is not a regular file, is still read to its end.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode))
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::array<char, 65536> buffer{};
    for (;;) {
        if ((error = injected(FileOp::read, path)))
            fail("cannot read the file", path, error);
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count == 0)
            return bytes;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read the file", path, lastError());
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

// Maps a regular file for reading only. The mapping stays valid after the descriptor is closed on
// return, and lasts until the MappedFile is destroyed or assigned over.
MappedFile FileSystem::map(const fs::path& path) const {
    Descriptor fd(openToRead(path));
    std::error_code error;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail("cannot map the file", path, lastError());
    if (!S_ISREG(info.st_mode))
        fail("cannot map the file", path, std::make_error_code(std::errc::invalid_argument));
    if ((error = injected(FileOp::map, path)))
        fail("cannot map the file", path, error);
    // mmap refuses a length of zero, so an empty file gives an empty MappedFile instead of an
    // error.
    if (info.st_size == 0)
        return MappedFile();
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED)
        fail("cannot map the file", path, lastError());
    return MappedFile(data, size);
}

// Writes in place: the old contents are gone as soon as the file is opened, and a failure midway
// leaves a partial file. Nothing is flushed to the device. Where that matters, writeAtomic() is
// the one to use.
void FileSystem::writeFile(const fs::path& path, std::string_view bytes) const {
    File file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, FileOp::createFile);
    file.write(bytes);
    file.close();
}

// Readers of the path see either the old contents or the new, never a mixture. Since a new file
// takes over the name, the old file's permissions are not carried over, and a link at the path is
// itself replaced.
void FileSystem::writeAtomic(const fs::path& path, std::string_view bytes) const {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::optional<File> file;
    fs::path temporary;
    for (int attempt = 0; !file; ++attempt) {
        // The temporary file lies in the target's own folder because rename cannot cross volumes.
        // O_EXCL turns a clash of names into file_exists, which is tried again with a fresh name
        // up to 17 times in all; other errors are thrown at once.
        temporary = folder / temporaryName(path);
        try {
            file.emplace(openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, FileOp::createFile));
        } catch (const fs::filesystem_error& e) {
            if (!is(e.code(), std::errc::file_exists) || attempt == 16)
                throw;
        }
    }
    try {
        file->write(bytes);
        // Flushed before the rename: otherwise a crash could leave the new name on disk pointing
        // at contents that never got there.
        file->sync();
        file->close();
        std::error_code error = injected(FileOp::rename, path);
        if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
            error = lastError();
        if (error)
            fail("cannot replace", temporary, path, error);
    } catch (...) {
        file.reset();
        ::unlink(temporary.c_str());
        throw;
    }
    // The new file is in place; flushing the folder makes the rename last, but its failure cannot take the
    // write back, so it is not reported.
    if (!injected(FileOp::syncFolder, folder)) {
        Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() >= 0)
            ::fsync(fd.get());
    }
}

// Judges by name alone and does not touch the disk. For the target /p/Echo.so the prefix
// ".Echo.so.tmp-" has 13 characters, so a match must have 29, the last 16 of them digits or
// lowercase a to f. The parent paths must be spelled the same way.
bool FileSystem::isTemporaryOf(const fs::path& entry, const fs::path& target) {
    if (entry.parent_path() != target.parent_path())
        return false;
    const std::string prefix = "." + target.filename().string() + std::string(temporaryMark);
    const std::string name = entry.filename().string();
    if (name.size() != prefix.size() + temporaryDigits || !name.starts_with(prefix))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes renames and new names in the folder last through a crash; flushing a file does not by
// itself cover its entry in the folder. Unlike the end of writeAtomic(), this reports a failure
// and leaves the caller to decide.
void FileSystem::syncFolder(const fs::path& folder) const {
    std::error_code error = injected(FileOp::syncFolder, folder);
    if (!error) {
        Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0 || ::fsync(fd.get()) != 0)
            error = lastError();
    }
    if (error)
        fail("cannot flush the folder", folder, error);
}

std::uintmax_t FileSystem::freeSpace(const fs::path& path) const {
    std::error_code error = injected(FileOp::freeSpace, path);
    struct statvfs info {};
    if (!error && ::statvfs(path.c_str(), &info) != 0)
        error = lastError();
    if (error)
        fail("cannot find the free space of", path, error);
    // Counts the blocks open to ordinary users, not those reserved for the superuser. The count is
    // in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000. It is widened before
    // multiplying so that large volumes do not overflow.
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

} // namespace vorlanti
