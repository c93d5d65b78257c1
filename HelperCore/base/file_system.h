#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorlanti {

class WritePace;

// The single system calls the file layer makes. A fault hook sees each one before it happens, so a test can
// make exactly one of them fail.
enum class FileOp {
    exists,       // lstat of a path
    createFolder, // mkdir of one folder level
    listFolder,   // opening a folder to list it
    rename,       // the rename of a move or of an atomic write; the path is the destination
    copy,         // creating one item (file, folder or link) of a move across volumes; the path is the copy's
    remove,       // unlinking one file or link, or removing one empty folder, of a remove
    createFile,   // opening a file with creation
    open,         // opening an existing file to read, write or map
    read,         // one read from a file
    write,        // one write to a file
    close,        // closing a written file
    sync,         // fsync of a written file
    syncFolder,   // fsync of a folder after a rename into it
    setPermissions, // chmod or fchmod
    freeSpace,      // statvfs
    map,            // mmap of a file
    writeBack,      // sync_file_range of part of a file written out as it is written
    letGo,          // fallocate punching a hole in a file, or ftruncate cutting it short
};

// The called operation's name, for test output.
std::string_view name(FileOp op);

// Called before every system call of the layer with the operation and the path it concerns. A non-zero error
// makes that call fail with it, exactly as if the system had answered so; the layer then cleans up and throws
// as it would for a real failure. The layer never calls it from two threads at once for one operation, but
// calls from several threads may overlap.
using FileFault = std::function<std::error_code(FileOp op, const std::filesystem::path& path)>;

// Whether an error says that the volume is full, or the user's share of it: ENOSPC or EDQUOT.
bool isNoSpace(const std::error_code& error);

// Which item a name leads to: its device and inode. A rename on one volume keeps both, so a swap can tell the
// bundle it moved to a target from anything put there by someone else.
struct ItemId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const ItemId&) const = default;
};

// A file open for writing. Bytes land in the order written. Destroying it closes it without reporting;
// call close() to learn of a late failure.
class File {
public:
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    const std::filesystem::path& path() const { return path_; }
    // The open descriptor, for looking at the file (fstat); the File keeps owning it.
    int descriptor() const { return descriptor_; }
    // Whether creating it made a new file, which then has the permissions asked for less the umask; false
    // when an existing file was emptied, which keeps its own.
    bool fresh() const { return fresh_; }

    // Writes all the bytes (short writes are continued), or throws std::system_error.
    void write(std::string_view bytes);
    void write(std::span<const std::byte> bytes);
    // Reads up to `into.size()` bytes from `offset` on (fewer only at the file's end), or throws
    // std::system_error; for a file opened with openForReading.
    std::size_t readAt(std::span<std::byte> into, std::uint64_t offset) const;
    // Sets the file's nine permission bits to exactly `permissions` (higher bits are dropped).
    void setPermissions(std::filesystem::perms permissions);
    // Frees the whole blocks of the file that lie within bytes `from` to `to`, which read as zeros from then
    // on, while the file keeps its length; bytes in a block that the range only partly covers are kept. Dirty
    // pages freed so are dropped without ever being written. Returns where what is freed ends (a block's
    // start, or `from` when the range holds no whole block), or none when the volume cannot free them (what
    // was freed is then not known); for a file opened with openForWriting.
    std::optional<std::uint64_t> letGo(std::uint64_t from, std::uint64_t to);
    // Cuts the file to its first `size` bytes, or throws std::system_error.
    void truncate(std::uint64_t size);
    // Flushes the file's data to the disk.
    void sync();
    // For a file written from its start that will be flushed anyway: from here on its bytes go out to the
    // disk in small windows as they are written, the write-back of each window started once it is full and
    // waited for two windows later, and its pages then dropped from the page cache, since whoever wrote them
    // will not read them again. Dirty data thus stays within a few windows per file, the final flush finds
    // little to do, and a large file does not push out what other programs keep cached. close() starts the
    // write-back of the rest. Once a few MiB have gone out so since the disk's own cache was last flushed (by
    // the files of this FileSystem and its copies together), the file is flushed, which empties that cache:
    // a disk holds no other request while it flushes, so a flush must never find much to write, or every
    // program reading from the disk waits for all of it. A failed write-back or flush is thrown as a failed
    // write: it would otherwise be lost to the later flush.
    void writeOutAsWritten();
    // Closes the file, reporting a failure the system kept for the close.
    void close();

private:
    friend class FileSystem;
    File(int descriptor, std::filesystem::path path, std::shared_ptr<const FileFault> fault,
         std::shared_ptr<WritePace> pace, std::shared_ptr<std::atomic<std::uint64_t>> unflushed);
    void fail(FileOp op, std::error_code error) const;
    std::error_code injected(FileOp op) const;

    // Starts (and waits for) the write-back of whatever full windows the last write completed.
    void writeOut();
    // Starts the write-back of `length` bytes from `offset`, waiting for it when `wait` is set.
    void writeBack(std::uint64_t offset, std::uint64_t length, bool wait);
    // Flushes the file, and with it the disk's cache, once enough has gone out since that was last flushed.
    void flushIfDue();

    int descriptor_ = -1;
    std::filesystem::path path_;
    std::shared_ptr<const FileFault> fault_;
    std::shared_ptr<WritePace> pace_;
    // Bytes whose write-back was started, by any file written out as written, since one of them was flushed.
    std::shared_ptr<std::atomic<std::uint64_t>> unflushed_;
    bool fresh_ = false;
    // Only for a file written out as it is written: bytes written through this File, the end of what went
    // to write-back, and the end of what was waited for and dropped.
    bool writingOut_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t settled_ = 0;
    // The unit letGo frees in, once looked up.
    std::uint64_t block_ = 0;
};

// A whole file mapped read-only into memory. An empty file maps to no bytes.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
    std::size_t size() const { return size_; }

private:
    friend class FileSystem;
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}

    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// The one way the installer reaches the disk. Every operation is synchronous and throws std::system_error or
// std::filesystem::filesystem_error on failure, passed on unchanged by the callers. A default-made value
// reaches the disk plainly; one made with a FileFault lets a test fail any single call. Copies are cheap and
// share the fault hook, the pace and the count of bytes written out since the disk's cache was flushed (see
// File::writeOutAsWritten); the layer keeps no other state.
class FileSystem {
public:
    FileSystem() = default;
    explicit FileSystem(FileFault fault);

    // A copy whose files' writes all wait their turn at `pace` (none: not paced), together with those of
    // every other copy given the same one.
    FileSystem withPace(std::shared_ptr<WritePace> pace) const;

    // The current user's home folder: $HOME when it is an absolute path, else the password database's entry.
    static std::filesystem::path homeFolder();

    // Whether anything occupies the path: a file, a folder or a symbolic link, dangling or not. Only an
    // absent path (or a file where a folder is named) answers false; any other failure to look is thrown,
    // since taking an unreadable place for an empty one could overwrite what lies there.
    bool exists(const std::filesystem::path& path) const;

    // Creates the folder and any missing folders above it. A folder that is already there is fine; anything
    // else in its place is an error.
    void createFolder(const std::filesystem::path& folder) const;
    // The same, each folder it makes getting `permissions` less the umask.
    void createFolder(const std::filesystem::path& folder, std::filesystem::perms permissions) const;

    // Creates the folder and any missing folders above it, as createFolder does, and flushes every folder
    // that gained one of them, so that the new folders outlast a power loss.
    void createFolderSynced(const std::filesystem::path& folder) const;

    // The identity of the item at the path (not following a link), or none when nothing is there. Failures
    // to look are thrown, as for exists.
    std::optional<ItemId> identity(const std::filesystem::path& path) const;

    // Renames a file, link or folder to a destination where nothing exists, on the same volume only: unlike
    // move it never copies, so the item keeps its identity.
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

    // A fresh temporary name beside `target` (in its folder) of the kind isTemporaryOf recognises.
    static std::filesystem::path temporaryBeside(const std::filesystem::path& target);

    // The folder's direct entries (hidden ones too, never "." or ".."), as full paths, in no set order.
    std::vector<std::filesystem::path> listFolder(const std::filesystem::path& folder) const;

    // Moves a file, link or whole folder to a destination where nothing exists; never replaces anything.
    // Across volumes it copies (files, folders and links, keeping permission bits) under a temporary name
    // beside the destination, flushes the copy, renames it into place, then renames the source to a temporary
    // name beside it and deletes that. Each name thus holds a whole item or nothing at every instant; a
    // process killed meanwhile leaves only temporary items (isTemporaryOf of the destination or the source).
    // A failed copy is removed again, so the destination is left as it was; should the source keep its name,
    // both stay whole and the error is thrown; a failure to delete the renamed source is not reported.
    void move(const std::filesystem::path& from, const std::filesystem::path& to) const;

    // Deletes a file, link or folder with all inside it. Links are removed, never followed, so nothing
    // outside the tree is touched. Removing a path where nothing is is an error.
    void remove(const std::filesystem::path& path) const;

    // Creates an empty regular file at the path, replacing a file or link that was there (a link is replaced,
    // not followed), and returns it open for writing. New files get 0666 less the umask.
    File createFile(const std::filesystem::path& path) const;
    // The same, a new file made with `permissions` less the umask, as the system makes it.
    File createFile(const std::filesystem::path& path, std::filesystem::perms permissions) const;

    // Opens an existing file for writing at its start, without truncating it.
    File openForWriting(const std::filesystem::path& path) const;
    // Opens an existing file for writing after its last byte.
    File openToAppend(const std::filesystem::path& path) const;
    // Opens an existing file to read it with readAt(), also while another File writes it.
    File openForReading(const std::filesystem::path& path) const;
    // Appends all of the file at `from` to `to`, inside the system where it can (copy_file_range, which
    // shares the blocks where the volume can), through a buffer where it cannot.
    void copyInto(const std::filesystem::path& from, File& to) const;

    // Sets the nine permission bits of the item at the path to exactly those given.
    void setPermissions(const std::filesystem::path& path, std::filesystem::perms permissions) const;

    // The bytes the volume has allocated to the item at the path (not following a link): less than its length
    // where it has holes. Throws as exists does, and when nothing is there.
    std::uint64_t allocatedSize(const std::filesystem::path& path) const;

    // All bytes of a file.
    std::string readFile(const std::filesystem::path& path) const;

    // Maps a whole file read-only into memory.
    MappedFile map(const std::filesystem::path& path) const;

    // Makes the file hold exactly the bytes, writing in place (creating or truncating it).
    void writeFile(const std::filesystem::path& path, std::string_view bytes) const;

    // Makes the file hold exactly the bytes so that a reader sees the old file or the new one, never a
    // partial one: a temporary file in the same folder is written, flushed and renamed onto the target, then
    // the folder is flushed. On a failure before the rename the old file stays and the temporary one is
    // removed. Once the rename is done the write counts as done: a failure to flush the folder is not
    // reported, since the caller must not undo what the file already records.
    void writeAtomic(const std::filesystem::path& path, std::string_view bytes) const;

    // Whether `entry` is a temporary file that writeAtomic made for `target` (same folder, a name only such a
    // write gives), so that one left behind by a process killed during the write can be told apart and
    // removed.
    static bool isTemporaryOf(const std::filesystem::path& entry, const std::filesystem::path& target);

    // Flushes a folder's entries to the disk, so that renames into or out of it outlast a power loss.
    void syncFolder(const std::filesystem::path& folder) const;

    // Flushes every file and folder of a tree (links are passed over: they live in their folder's entries),
    // so that the whole tree outlasts a power loss once it is renamed into a flushed folder. The files' pages
    // are then dropped from the page cache: a tree flushed whole is handed over, not read again, and a large
    // one would otherwise push out what other programs keep cached.
    void syncTree(const std::filesystem::path& root) const;

    // Bytes an unprivileged user may still write on the volume holding the path (which must exist).
    std::uintmax_t freeSpace(const std::filesystem::path& path) const;

    // Where the volume holding the path is mounted (as df and file managers name it), found by walking up
    // from the path (or the nearest folder above it that exists) to the last folder on the same device. The
    // root folder when nothing can be looked at.
    static std::filesystem::path volumeOf(const std::filesystem::path& path);

private:
    std::error_code injected(FileOp op, const std::filesystem::path& path) const;
    void copyTree(const std::filesystem::path& from, const std::filesystem::path& to, bool& created,
                  std::vector<std::pair<std::filesystem::path, unsigned>>& folders) const;
    void copyData(int in, int out, const std::filesystem::path& to) const;
    void removeFolder(const std::filesystem::path& folder) const;
    File openFile(const std::filesystem::path& path, int flags, FileOp op) const;
    // Opens an existing file read-only; the caller owns the descriptor.
    int openToRead(const std::filesystem::path& path) const;

    std::shared_ptr<const FileFault> fault_;
    std::shared_ptr<WritePace> pace_;
    std::shared_ptr<std::atomic<std::uint64_t>> unflushed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

} // namespace vorlanti
