#include "base/file_system.h"

#include "base/file_system_calls.h"
#include "base/hex.h"
#include "base/write_pace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

// The file layer's system calls, files and atomic writes. The move across volumes is in file_move.cpp, the
// removal of folder trees in folder_removal.cpp.

namespace vorlanti {

namespace fs = std::filesystem;
using namespace files;

namespace {

// The write-back window of a file written out as it is written: large enough for the disk to take each in
// one go, small enough that the four threads of an unpacking leave well under 64 MiB dirty between them.
constexpr std::uint64_t writeOutWindow = 2 << 20;
// Flush once this much has gone out since the disk's cache was last flushed. A flush holds up every read
// queued behind it for as long as the disk takes to store what its cache holds (about 1 ms a MiB on the
// virtual disk measured): every flush must find only a few MiB.
constexpr std::uint64_t flushEvery = 2 << 20;

// Follows links, so a link to a folder counts as a folder. A path that can't be examined gives
// false, whatever the reason.
bool isFolder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Keeps only the nine read, write and execute bits: 04755 becomes 0755, so set-user-ID,
// set-group-ID and sticky bits can't be set through this class's permission arguments. The copy
// made by move() doesn't pass through here and keeps them.
mode_t permissionBits(fs::perms permissions) {
    return static_cast<mode_t>(permissions) & 0777;
}

// temporaryName and isTemporaryOf both build on these two constants, so names left by an earlier
// run stop being recognised if either changes. The digit count must stay even, as each random byte
// gives two digits.
constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t temporaryDigits = 16;

} // namespace

// For a target "a.txt" this gives ".a.txt.tmp-" and 16 lowercase hex digits from 8 random bytes,
// 27 characters in all. The leading dot hides the item. Only the file name of the target is used;
// the caller joins it to a folder, which must be the target's own if a rename is to work.
std::string files::temporaryName(const fs::path& target) {
    std::random_device random;
    std::array<std::uint8_t, temporaryDigits / 2> bytes{};
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return "." + target.filename().string() + std::string(temporaryMark) + lowerHex(bytes);
}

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
    case FileOp::writeBack:
        return "writeBack";
    case FileOp::syncFolder:
        return "syncFolder";
    case FileOp::setPermissions:
        return "setPermissions";
    case FileOp::freeSpace:
        return "freeSpace";
    case FileOp::map:
        return "map";
    case FileOp::letGo:
        return "letGo";
    }
    return "?";
}

// ---- File

File::File(int descriptor, fs::path path, std::shared_ptr<const FileFault> fault,
           std::shared_ptr<WritePace> pace, std::shared_ptr<std::atomic<std::uint64_t>> unflushed)
    : descriptor_(descriptor), path_(std::move(path)), fault_(std::move(fault)), pace_(std::move(pace)),
      unflushed_(std::move(unflushed)) {}

File::File(File&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)),
      fault_(std::move(other.fault_)), pace_(std::move(other.pace_)), unflushed_(std::move(other.unflushed_)),
      fresh_(other.fresh_), writingOut_(other.writingOut_), written_(other.written_),
      started_(other.started_), settled_(other.settled_), block_(other.block_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        path_ = std::move(other.path_);
        fault_ = std::move(other.fault_);
        pace_ = std::move(other.pace_);
        unflushed_ = std::move(other.unflushed_);
        fresh_ = other.fresh_;
        writingOut_ = other.writingOut_;
        written_ = other.written_;
        started_ = other.started_;
        settled_ = other.settled_;
        block_ = other.block_;
    }
    return *this;
}

// A failure to close goes unseen here, since a destructor can't report it. Code that must know
// whether the data was accepted calls close() first.
File::~File() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

// A missing function and an empty one both mean that no fault is set. An empty error code tells
// the caller to go on with the real call.
std::error_code File::injected(FileOp op) const {
    if (fault_ && *fault_)
        return (*fault_)(op, path_);
    return {};
}

// The cases need no break because vorlanti::fail throws and doesn't return. The qualified name is
// needed, as this member hides the free function.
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

void File::write(std::span<const std::byte> bytes) {
    if (descriptor_ < 0)
        fail(FileOp::write, std::make_error_code(std::errc::bad_file_descriptor));
    if (pace_)
        pace_->take(bytes.size());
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
        written_ += static_cast<std::uint64_t>(written);
    }
    if (writingOut_)
        writeOut();
}

void File::writeOutAsWritten() {
    writingOut_ = true;
    started_ = settled_ = written_;
}

void File::writeOut() {
    while (written_ - started_ >= writeOutWindow) {
        writeBack(started_, writeOutWindow, false);
        started_ += writeOutWindow;
        // The window before last has had the time of a whole window to reach the disk; waiting for it keeps
        // this file's share of dirty and in-flight pages at three windows at most.
        if (started_ - settled_ > 2 * writeOutWindow) {
            writeBack(settled_, writeOutWindow, true);
#ifdef POSIX_FADV_DONTNEED
            // Clean now, so the advice drops them; it is advice, and its failure changes nothing.
            ::posix_fadvise(descriptor_, static_cast<off_t>(settled_), static_cast<off_t>(writeOutWindow),
                            POSIX_FADV_DONTNEED);
#endif
            settled_ += writeOutWindow;
            flushIfDue();
        }
    }
}

void File::writeBack(std::uint64_t offset, std::uint64_t length, bool wait) {
    std::error_code error = injected(FileOp::writeBack);
#ifdef __linux__
    const unsigned flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER
             : SYNC_FILE_RANGE_WRITE;
    if (!error && ::sync_file_range(descriptor_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                                    flags) != 0)
        error = lastError();
#else
    (void)offset;
    (void)length;
    (void)wait;
#endif
    if (error)
        fail(FileOp::write, error);
    if (unflushed_ && !wait)
        *unflushed_ += length;
}

void File::flushIfDue() {
    if (!unflushed_ || *unflushed_ < flushEvery)
        return;
    // Counted as flushed before it is: a file written meanwhile on another thread need not flush too.
    *unflushed_ = 0;
    std::error_code error = injected(FileOp::writeBack);
    if (!error && ::fdatasync(descriptor_) != 0)
        error = lastError();
    if (error)
        fail(FileOp::write, error);
}

// fchmod sets the bits exactly, whereas a mode given when a file is created is first reduced by
// the process's umask.
void File::setPermissions(fs::perms permissions) {
    std::error_code error = injected(FileOp::setPermissions);
    if (!error && ::fchmod(descriptor_, permissionBits(permissions)) != 0)
        error = lastError();
    if (error)
        fail(FileOp::setPermissions, error);
}

void File::sync() {
    std::error_code error = injected(FileOp::sync);
    if (!error && ::fsync(descriptor_) != 0)
        error = lastError();
    if (error)
        fail(FileOp::sync, error);
}

void File::close() {
    if (descriptor_ < 0)
        return;
    if (writingOut_) {
        writingOut_ = false; // a failure throws with the file still open, for the destructor to close
        if (written_ > started_)
            writeBack(started_, written_ - started_, false);
        flushIfDue();
    }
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

// Unmaps its own region before taking the other's; the self-check keeps it from unmapping what it
// is about to hold. A null data_ stands for an empty mapping, which needs no munmap.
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

FileSystem FileSystem::withPace(std::shared_ptr<WritePace> pace) const {
    FileSystem paced = *this;
    paced.pace_ = std::move(pace);
    return paced;
}

std::error_code FileSystem::injected(FileOp op, const fs::path& path) const {
    if (fault_ && *fault_)
        return (*fault_)(op, path);
    return {};
}

fs::path FileSystem::homeFolder() {
    // HOME counts only when it is an absolute path; when it is unset, empty or relative, the user
    // database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    // getpwuid_r places the strings of the entry in this buffer, so pw_dir is valid only while it
    // lives; the returned path holds its own copy.
    std::array<char, 16384> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry gives a result of 0 with found still null, so both have to be
    // checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    fail("cannot find the home folder", fs::path(),
         std::make_error_code(std::errc::no_such_file_or_directory));
}

// Uses lstat, so a link counts as existing even when its target is gone. A missing item, or a
// parent that is not a folder, gives false; other errors, such as a denied search, throw because
// they leave the answer unknown.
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
    createFolder(folder, fs::perms::all);
}

// Succeeds when the folder is already there, and then leaves its mode alone. The permissions, less
// the umask, go to each level created here and not just the last, so a mode without owner write
// and search can keep an ordinary user from creating the levels below.
void FileSystem::createFolder(const fs::path& folder, fs::perms permissions) const {
    // A trailing slash leaves an empty file name: "a/b/" is turned into "a/b", so that the walk up
    // starts at a real level.
    const fs::path target =
        folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
    const mode_t mode = permissionBits(permissions);
    const auto makeOne = [this, mode](const fs::path& path) {
        std::error_code error = injected(FileOp::createFolder, path);
        if (!error && ::mkdir(path.c_str(), mode) != 0)
            error = lastError();
        // mkdir reports an existing item of whatever kind, so the check lets through a folder, or
        // a link to one, and keeps the error for a file. It also absorbs another process creating
        // the same folder first.
        if (is(error, std::errc::file_exists) && isFolder(path))
            return std::error_code();
        return error;
    };
    // Walk up to the nearest folder that exists, then create the missing ones downwards. A loop rather than
    // recursion: an archive may name very deep folders.
    std::vector<fs::path> missing;
    fs::path current = target;
    // With only /a present and /a/b/c wanted, mkdir fails for /a/b/c, which is noted as missing,
    // then succeeds for /a/b and ends the loop. The second loop then creates /a/b/c.
    for (;;) {
        const std::error_code error = makeOne(current);
        if (!error)
            break;
        const fs::path parent = current.parent_path();
        // Only a missing parent is a reason to go up. An empty parent ends a relative path, and a
        // parent equal to the path itself is the root.
        if (!is(error, std::errc::no_such_file_or_directory) || parent.empty() || parent == current)
            fail("cannot create the folder", current, error);
        missing.push_back(current);
        current = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (const std::error_code error = makeOne(*it))
            fail("cannot create the folder", *it, error);
}

// Returns full paths, in the order the system gives them, without sorting. The "." and ".."
// entries are left out, or the walks built on this function would never end.
std::vector<fs::path> FileSystem::listFolder(const fs::path& folder) const {
    std::error_code error = injected(FileOp::listFolder, folder);
    DIR* stream = nullptr;
    if (!error && (stream = ::opendir(folder.c_str())) == nullptr)
        error = lastError();
    if (error)
        fail("cannot list the folder", folder, error);
    std::vector<fs::path> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno unchanged at the
        // end, so errno must be cleared before each call to tell them apart.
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

File FileSystem::openFile(const fs::path& path, int flags, FileOp op) const {
    std::error_code error = injected(op, path);
    int fd = -1;
    if (!error && (fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666)) < 0)
        error = lastError();
    if (error)
        fail(op == FileOp::createFile ? "cannot create the file" : "cannot open the file", path, error);
    return File(fd, path, fault_, pace_, unflushed_);
}

File FileSystem::createFile(const fs::path& path) const {
    return createFile(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
}

File FileSystem::createFile(const fs::path& path, fs::perms permissions) const {
    std::error_code error = injected(FileOp::createFile, path);
    int fd = -1;
    const mode_t mode = permissionBits(permissions);
    bool fresh = true;
    if (!error) {
        // Made afresh where nothing is, so that the caller knows the file has the mode asked for.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) {
            fresh = false;
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        if (fd < 0 && (errno == ELOOP || errno == EACCES)) {
            fresh = true;
            // A link sits at the path: replace the link itself rather than write where it points. Or a file
            // we may not write to (an earlier entry of the same name that was made read-only): replace it
            // too, which needs only the folder's permission, as a new file at the name would.
            if (::unlink(path.c_str()) == 0 || errno == ENOENT)
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        }
        if (fd < 0)
            error = lastError();
    }
    if (error)
        fail("cannot create the file", path, error);
    File file(fd, path, fault_, pace_, unflushed_);
    file.fresh_ = fresh;
    return file;
}

// Neither creates nor empties: the file must exist, and writing starts at its first byte, over the
// old content.
File FileSystem::openForWriting(const fs::path& path) const {
    return openFile(path, O_WRONLY, FileOp::open);
}

File FileSystem::openToAppend(const fs::path& path) const {
    return openFile(path, O_WRONLY | O_APPEND, FileOp::open);
}

void FileSystem::setPermissions(const fs::path& path, fs::perms permissions) const {
    std::error_code error = injected(FileOp::setPermissions, path);
    if (!error && ::chmod(path.c_str(), permissionBits(permissions)) != 0)
        error = lastError();
    if (error)
        fail("cannot set the permissions of", path, error);
}

// Hands over a bare descriptor that the caller must close; readFile and map put it in a Descriptor
// at once.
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
    // The size only saves reallocations. The loop below reads until the end is reported, so a file
    // that grows or shrinks meanwhile, or has no size of its own, is still read to its end.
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
    // mmap refuses a length of zero, so an empty file yields an empty MappedFile instead of an
    // error.
    if (info.st_size == 0)
        return MappedFile();
    const auto size = static_cast<std::size_t>(info.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED)
        fail("cannot map the file", path, lastError());
    // A mapping stays valid after its descriptor is closed, so nothing but the address and size
    // needs to be kept.
    return MappedFile(data, size);
}

// Empties the file before writing, so a failure can leave it partly written; writeAtomic is the
// one that keeps the old content until the new is whole. The explicit close() makes a late error
// throw.
void FileSystem::writeFile(const fs::path& path, std::string_view bytes) const {
    File file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, FileOp::createFile);
    file.write(bytes);
    file.close();
}

// Readers of the path see either the old content or the whole new content. The rename replaces
// what is at the name, unlike rename() and move(), which refuse an occupied destination.
void FileSystem::writeAtomic(const fs::path& path, std::string_view bytes) const {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::optional<File> file;
    fs::path temporary;
    // O_EXCL ensures that the temporary file is one made here. Only a name already taken leads to
    // another try, with new random digits; the seventeenth such failure is thrown, as are other
    // errors at once.
    for (int attempt = 0; !file; ++attempt) {
        temporary = folder / temporaryName(path);
        try {
            file.emplace(openFile(temporary, O_WRONLY | O_CREAT | O_EXCL, FileOp::createFile));
        } catch (const fs::filesystem_error& e) {
            if (!is(e.code(), std::errc::file_exists) || attempt == 16)
                throw;
        }
    }
    // The data is flushed before the rename; the other way round, a crash could leave the final
    // name on a file whose content never reached the disk.
    try {
        file->write(bytes);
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

// Recognises what temporaryName makes, so that leftovers can be told from a user's files. For
// "a.txt" the prefix ".a.txt.tmp-" has 11 characters, so the name must have exactly 27 and end in
// lowercase hex digits. Folders are compared as written, without resolving links or "..".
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

// The missing levels must be noted before createFolder runs, since afterwards they can't be told
// from the old ones. When nothing is missing, nothing is flushed.
void FileSystem::createFolderSynced(const fs::path& folder) const {
    const fs::path target =
        folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
    // The nearest folder that is already there, and every level below it that is not.
    std::vector<fs::path> missing;
    fs::path existing = target;
    while (!exists(existing)) {
        missing.push_back(existing);
        const fs::path parent = existing.parent_path();
        if (parent.empty() || parent == existing)
            break;
        existing = parent;
    }
    createFolder(target);
    if (missing.empty())
        return;
    // Each new folder's entry lies in the folder above it: flush from the top down, so that no folder is on
    // disk without the one holding it.
    syncFolder(missing.back().parent_path());
    // With /a present and /a/b/c wanted, /a was flushed above and this loop flushes /a/b, which
    // holds the entry for c. It stops before /a/b/c, which has no new entries of its own.
    for (auto level = missing.rbegin(); std::next(level) != missing.rend(); ++level)
        syncFolder(*level);
}

// Device and inode together tell whether two paths name the same item. A link is identified as
// itself, not as its target, and the same errors that make exists() false give no value here.
std::optional<ItemId> FileSystem::identity(const fs::path& path) const {
    std::error_code error = injected(FileOp::exists, path);
    struct stat info {};
    if (!error) {
        if (::lstat(path.c_str(), &info) == 0)
            return ItemId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
        error = lastError();
    }
    if (is(error, std::errc::no_such_file_or_directory) || is(error, std::errc::not_a_directory))
        return std::nullopt;
    fail("cannot look at the path", path, error);
}

// Refuses to replace: an item already at the destination makes the call fail, with the check and
// the rename as one step in the kernel. Unlike move(), it also fails when the destination is on
// another volume.
void FileSystem::rename(const fs::path& from, const fs::path& to) const {
    std::error_code error = injected(FileOp::rename, to);
    if (!error && ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        error = lastError();
    if (error)
        fail("cannot move", from, to, error);
}

void FileSystem::syncTree(const fs::path& root) const {
    // A loop rather than recursion, as for createFolder: a bundle may be deep.
    std::vector<fs::path> pending{root};
    std::vector<fs::path> folders;
    std::vector<fs::path> regular;
    while (!pending.empty()) {
        const fs::path path = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            fail("cannot flush", path, lastError());
        if (S_ISLNK(info.st_mode))
            continue;
        if (S_ISDIR(info.st_mode)) {
            folders.push_back(path);
            for (fs::path& entry : listFolder(path))
                pending.push_back(std::move(entry));
            continue;
        }
        regular.push_back(path);
    }
#ifdef __linux__
    // Every file's write-back is started before the first flush waits: the blocks of all of them are then
    // allocated in the journal's running transaction, which the first flush commits, and the flushes after it
    // wait only for their own data, not for a commit each. A failure here is met again by the flush.
    for (const fs::path& path : regular) {
        Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0)
            ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
#endif
    for (const fs::path& path : regular) {
        std::error_code error = injected(FileOp::sync, path);
        if (!error) {
            Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0 || ::fsync(fd.get()) != 0)
                error = lastError();
#ifdef POSIX_FADV_DONTNEED
            else
                ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED); // advice: nothing to report
#endif
        }
        if (error)
            fail("cannot flush the file", path, error);
    }
    for (const fs::path& folder : folders)
        syncFolder(folder);
}

// Only makes up a name; nothing is created there. Being in the same folder as the target, the item
// can later be renamed into place.
fs::path FileSystem::temporaryBeside(const fs::path& target) {
    return target.parent_path() / temporaryName(target);
}

std::uintmax_t FileSystem::freeSpace(const fs::path& path) const {
    std::error_code error = injected(FileOp::freeSpace, path);
    struct statvfs info {};
    if (!error && ::statvfs(path.c_str(), &info) != 0)
        error = lastError();
    if (error)
        fail("cannot find the free space of", path, error);
    // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root, in
    // units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

// Finds the topmost folder on the path's volume. The path need not exist yet: the first loop goes
// up to the nearest level that does. If /mnt/usb is a volume and only /mnt/usb/a exists,
// /mnt/usb/a/b gives /mnt/usb.
fs::path FileSystem::volumeOf(const fs::path& path) {
    fs::path at = path.lexically_normal();
    struct stat info {};
    while (::stat(at.c_str(), &info) != 0) {
        if (!at.has_relative_path())
            return "/";
        at = at.parent_path();
    }
    for (;;) {
        if (!at.has_relative_path())
            return at;
        struct stat above {};
        // A different device number above means that this level is where the volume is mounted.
        // info needs no update while climbing, as each level passed has the same device.
        if (::stat(at.parent_path().c_str(), &above) != 0 || above.st_dev != info.st_dev)
            return at;
        at = at.parent_path();
    }
}

// An exhausted quota counts as a full disk. The category is checked first because the same number
// can mean something else in another category.
bool isNoSpace(const std::error_code& error) {
    const bool system =
        error.category() == std::system_category() || error.category() == std::generic_category();
    return system && (error.value() == ENOSPC || error.value() == EDQUOT);
}

} // namespace vorlanti