/*
 * Tests the FileSystem layer on real files, with single calls made to fail through failing(),
 * whose FailOn picks the operation, the error, the path and which matching call is hit. Every
 * fixture test gets a temporary root folder that is cleared afterwards, and the tests across
 * volumes add a second folder under /dev/shm. makeTree builds a sample tree and records its folder
 * mode, and expectTree then checks that tree at its old or new place. Failure tests mostly look at
 * two things: the error thrown and what is left on disk, which is why the helpers read names,
 * bytes and modes back.
 */
#include "base/file_system.h"
#include "support/file_faults.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <set>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using test::failing;
using test::FailOn;

// A fresh folder of its own for every test, removed afterwards.
fs::path freshFolder(const fs::path& base) {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern must be a writable
    // string; after success it holds the real path that is returned.
    std::string pattern = (base / "vorlanti-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::system_category(), "mkdtemp");
    return pattern;
}

// The mode is set by a separate chmod because, unlike a mode given on creation, it is not cut down
// by the umask, so later comparisons can be exact.
void put(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    FileSystem().writeFile(path, bytes);
    ::chmod(path.c_str(), mode);
}

std::string contents(const fs::path& path) {
    return FileSystem().readFile(path);
}

// Uses lstat, so a link would report on itself and not on its target. The mask keeps the set-id
// and sticky bits beside the nine permission bits, so a file left at 04751 does not pass for 0751.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A set makes comparisons independent of the order in which the folder is listed.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> result;
    for (const fs::path& entry : FileSystem().listFolder(folder))
        result.insert(entry.filename().string());
    return result;
}

// GoogleTest builds a new fixture object for each test, so root and folderMode_ carry nothing over
// from one test to the next.
class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override { root = freshFolder(fs::temp_directory_path()); }
    void TearDown() override {
        // Read-only folders left by a test must not stop the clean-up.
        std::error_code ignored;
        // The iterator hands out a folder before it descends into it, so the chmod comes in time
        // for its entries to be read. Links are left out because is_directory and chmod both
        // follow them, which would change the mode of a folder outside the tree.
        for (auto it = fs::recursive_directory_iterator(root, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                ::chmod(it->path().c_str(), 0755);
        fs::remove_all(root, ignored);
    }

    // A small bundle-like tree: permission bits that differ (also on a folder), a hidden file, an executable,
    // a link that dangles and an empty folder.
    void makeTree(const fs::path& at, mode_t folderMode = 0750) {
        // Kept for expectTree, so a second makeTree in the same test changes the mode it looks
        // for. The mode itself is applied last, once tool is written: 0555 would refuse an
        // ordinary user new files in that folder.
        folderMode_ = folderMode;
        fs::create_directories(at / "Contents/MacOS");
        fs::create_directories(at / "Contents/Empty");
        put(at / "Contents/MacOS/tool", std::string(300000, 'x'), 0755);
        put(at / "Contents/.hidden", "h", 0600);
        put(at / "Contents/Info.plist", "<plist/>", 0644);
        // The target is relative and names nothing, so code that follows the link fails, and code
        // that rewrites its text is caught by expectTree.
        fs::create_symlink("MacOS/missing", at / "Contents/link");
        ::chmod((at / "Contents/MacOS").c_str(), folderMode);
    }

    void expectTree(const fs::path& at) {
        // The sets must be equal, so a leftover extra entry fails the check just as a lost one
        // does.
        EXPECT_EQ(names(at / "Contents"),
                  (std::set<std::string>{"MacOS", "Empty", ".hidden", "Info.plist", "link"}));
        EXPECT_EQ(contents(at / "Contents/MacOS/tool"), std::string(300000, 'x'));
        EXPECT_EQ(contents(at / "Contents/.hidden"), "h");
        EXPECT_EQ(modeOf(at / "Contents/MacOS/tool"), 0755u);
        EXPECT_EQ(modeOf(at / "Contents/.hidden"), 0600u);
        // Compares with the mode given to the latest makeTree, 0750 unless the test chose another.
        EXPECT_EQ(modeOf(at / "Contents/MacOS"), folderMode_);
        EXPECT_TRUE(fs::is_symlink(at / "Contents/link"));
        // Compares the text stored in the link; resolving it to a full path during a copy would
        // show up here.
        EXPECT_EQ(fs::read_symlink(at / "Contents/link"), "MacOS/missing");
    }

    fs::path root;
    FileSystem files;
    mode_t folderMode_ = 0;
};

TEST_F(FileSystemTest, ExistsCountsAnythingAtTheNameAndOnlyAbsenceAsFalse) {
    put(root / "file", "");
    fs::create_symlink(root / "nowhere", root / "dangling");
    EXPECT_TRUE(files.exists(root / "file"));
    EXPECT_TRUE(files.exists(root));
    EXPECT_TRUE(files.exists(root / "dangling"));
    EXPECT_FALSE(files.exists(root / "absent"));
    // The system reports this lookup as "not a directory" and not as "no such file"; both count as
    // absence.
    EXPECT_FALSE(files.exists(root / "file/below")); // a file where a folder is named
    // Failing to look is not taken for absence.
    EXPECT_THROW(failing({.op = FileOp::exists, .error = std::errc::permission_denied}).exists(root / "file"),
                 fs::filesystem_error);
}

TEST_F(FileSystemTest, CreateFolderMakesEveryLevelAndAcceptsAnExistingFolderOnly) {
    files.createFolder(root / "a/b/c");
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));
    EXPECT_NO_THROW(files.createFolder(root / "a/b/c"));
    // The trailing slash gives the path an empty last element, which must not be taken for one
    // more folder to make.
    EXPECT_NO_THROW(files.createFolder(root / "a/b/"));
    put(root / "a/file", "");
    EXPECT_THROW(files.createFolder(root / "a/file"), fs::filesystem_error);
    EXPECT_THROW(files.createFolder(root / "a/file/d"), fs::filesystem_error);
    // A level part way down cannot be made (its first try, on the way up, only finds its parent missing).
    try {
        failing({.op = FileOp::createFolder, .path = root / "x/y", .nth = 2}).createFolder(root / "x/y/z");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        // The error names the level that failed, x/y, and not the x/y/z that was asked for.
        EXPECT_EQ(e.path1(), root / "x/y");
    }
    // The first try at x/y finds x missing, x is made, and the second try at x/y is the one that
    // fails. Levels already made stay: a failed createFolder does not undo them.
    EXPECT_TRUE(fs::is_directory(root / "x"));
    EXPECT_FALSE(fs::exists(root / "x/y"));
}

TEST_F(FileSystemTest, ListFolderGivesHiddenEntriesAndRefusesAFile) {
    put(root / ".hidden", "");
    put(root / "shown", "");
    fs::create_directory(root / "sub");
    EXPECT_EQ(names(root), (std::set<std::string>{".hidden", "shown", "sub"}));
    EXPECT_THROW(files.listFolder(root / "shown"), fs::filesystem_error);
    EXPECT_THROW(files.listFolder(root / "absent"), fs::filesystem_error);
}

TEST_F(FileSystemTest, MoveOnOneVolumeNeverReplacesAnything) {
    struct Case {
        std::string name;
        // Puts something at the target path before the move is tried.
        std::function<void(const fs::path&)> occupy;
    };
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& p) { put(p, "theirs"); }},
        {"an empty folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the names source and target, so each needs a folder to itself.
        const fs::path folder = freshFolder(root);
        put(folder / "source", "ours");
        fs::create_directory(folder / "source-folder");
        c.occupy(folder / "target");
        // symlink_status looks at the link itself; following the dangling one would report that
        // nothing is there.
        const auto before = fs::symlink_status(folder / "target").type();
        // Both kinds of source matter because a plain rename silently replaces a file with a file
        // and an empty folder with a folder. Other pairings fail with differing errors, yet
        // file_exists is expected for all of them.
        for (const char* source : {"source", "source-folder"}) {
            try {
                files.move(folder / source, folder / "target");
                FAIL() << "moved " << source << " over " << c.name;
            } catch (const fs::filesystem_error& e) {
                EXPECT_EQ(e.code(), std::errc::file_exists);
            }
        }
        EXPECT_EQ(contents(folder / "source"), "ours");
        EXPECT_EQ(fs::symlink_status(folder / "target").type(), before);
    }
}

TEST_F(FileSystemTest, MoveOnOneVolumeTakesTheWholeTree) {
    makeTree(root / "a.component");
    files.move(root / "a.component", root / "b.component");
    EXPECT_FALSE(files.exists(root / "a.component"));
    expectTree(root / "b.component");
}

// The volume of /dev/shm (a tmpfs) differs from the work disk's, so moves between them copy.
class AcrossVolumesTest : public FileSystemTest {
protected:
    void SetUp() override {
        FileSystemTest::SetUp();
        struct stat work {
        }, memory{};
        // Two paths are on the same volume when their st_dev is equal. A failed stat also skips,
        // since nothing can then be told about the volumes.
        if (::stat("/dev/shm", &memory) != 0 || ::stat(root.c_str(), &work) != 0 ||
            work.st_dev == memory.st_dev)
            GTEST_SKIP() << "needs /dev/shm on another volume than " << root;
        other = freshFolder("/dev/shm");
    }
    // Clears the second folder first and leaves root to the base class, which has to be called
    // explicitly as this override hides its clean-up.
    void TearDown() override {
        // TearDown still runs after a skip in SetUp, and then no second folder was made.
        if (!other.empty()) {
            std::error_code ignored;
            for (auto it = fs::recursive_directory_iterator(other, ignored);
                 it != fs::recursive_directory_iterator(); it.increment(ignored))
                if (it->is_directory(ignored) && !it->is_symlink(ignored))
                    ::chmod(it->path().c_str(), 0755);
            fs::remove_all(other, ignored);
        }
        FileSystemTest::TearDown();
    }
    // Stays empty until SetUp has found a second volume.
    fs::path other;
};

TEST_F(AcrossVolumesTest, MoveCopiesTheTreeKeepingPermissionsAndLinksThenRemovesTheSource) {
    makeTree(root / "a.vst3");
    files.move(root / "a.vst3", other / "a.vst3");
    EXPECT_FALSE(files.exists(root / "a.vst3"));
    expectTree(other / "a.vst3");

    // The way back, with a bare file as the source. Its mode 0640 differs from the 0644 that put
    // gives by default, so a mode not carried over would show.
    put(other / "single", "one file", 0640);
    files.move(other / "single", root / "single");
    EXPECT_FALSE(files.exists(other / "single"));
    EXPECT_EQ(contents(root / "single"), "one file");
    EXPECT_EQ(modeOf(root / "single"), 0640u);
}

TEST_F(AcrossVolumesTest, MoveRefusesAnOccupiedDestinationAndTouchesNeither) {
    makeTree(root / "a.vst3");
    // The destination is a folder with something in it, so merging the two trees would be seen as
    // extra names beside theirs.
    fs::create_directory(other / "a.vst3");
    put(other / "a.vst3/theirs", "keep");
    EXPECT_THROW(files.move(root / "a.vst3", other / "a.vst3"), fs::filesystem_error);
    expectTree(root / "a.vst3");
    EXPECT_EQ(names(other / "a.vst3"), (std::set<std::string>{"theirs"}));

    // A dangling link occupies its name too, although following it finds nothing.
    fs::create_symlink("nowhere", other / "link");
    put(root / "file", "x");
    EXPECT_THROW(files.move(root / "file", other / "link"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_symlink(other / "link"));
}

// The swap tells its own bundle at a target by identity, so moving it in must keep the identity or fail:
// never replace what is there, never fall back to a copy.
TEST_F(AcrossVolumesTest, RenameKeepsTheIdentityOrFailsAndNeverCopies) {
    makeTree(root / "a.vst3");
    const auto before = files.identity(root / "a.vst3");
    // Without a value here the next comparison could pass for the wrong reason, two empty
    // identities being equal.
    ASSERT_TRUE(before);
    files.rename(root / "a.vst3", root / "b.vst3");
    EXPECT_EQ(files.identity(root / "b.vst3"), before);
    EXPECT_EQ(files.identity(root / "a.vst3"), std::nullopt);

    put(root / "theirs", "keep");
    EXPECT_THROW(files.rename(root / "b.vst3", root / "theirs"), fs::filesystem_error);
    EXPECT_EQ(contents(root / "theirs"), "keep");

    // move would copy between these volumes; rename has to throw and leave the source whole.
    EXPECT_THROW(files.rename(root / "b.vst3", other / "b.vst3"), fs::filesystem_error);
    EXPECT_FALSE(files.exists(other / "b.vst3"));
    expectTree(root / "b.vst3");
}

TEST_F(AcrossVolumesTest, AFailedCopyLeavesNothingBehindAndTheSourceWhole) {
    // The faults hit different stages and depths of the copy: the fourth copy call, for instance,
    // fails when three have already gone through and part of the tree may exist.
    const std::vector<FailOn> failures = {
        {.op = FileOp::copy, .error = std::errc::no_space_on_device, .nth = 1},
        {.op = FileOp::copy, .error = std::errc::no_space_on_device, .nth = 4},
        {.op = FileOp::write, .error = std::errc::no_space_on_device, .nth = 1},
        {.op = FileOp::sync, .error = std::errc::io_error, .nth = 2},
        {.op = FileOp::setPermissions, .error = std::errc::operation_not_permitted, .nth = 3},
    };
    // A read-only folder in the copy must not keep the failed copy from being taken away.
    makeTree(root / "a.vst3", 0555);
    // One source tree serves all rounds, since each must leave it whole and the destination name
    // free for the next.
    for (const FailOn& failure : failures) {
        SCOPED_TRACE(std::string(name(failure.op)) + " #" + std::to_string(failure.nth));
        // Shared with the faulty layer, which counts its matching calls here, so the count can be
        // read after that layer is gone.
        auto hits = std::make_shared<std::atomic<int>>(0);
        try {
            failing(failure, hits).move(root / "a.vst3", other / "a.vst3");
            FAIL() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), failure.error);
        }
        // Shows that the planned fault was really reached. More matching calls may follow the
        // failing one, so the count is not compared exactly.
        EXPECT_GE(hits->load(), failure.nth);
        EXPECT_FALSE(files.exists(other / "a.vst3"));
        expectTree(root / "a.vst3");
    }
}

TEST_F(FileSystemTest, ACopyForcedByCrossDeviceRenameBehavesLikeAMoveAcrossVolumes) {
    // Another volume, as the rename sees it, on the work disk alone.
    const FileSystem crossing = failing({.op = FileOp::rename, .error = std::errc::cross_device_link});
    makeTree(root / "a.vst3");
    crossing.move(root / "a.vst3", root / "b.vst3");
    EXPECT_FALSE(files.exists(root / "a.vst3"));
    expectTree(root / "b.vst3");
}

TEST_F(FileSystemTest, RemoveDeletesTreesWithoutFollowingLinksOutOfThem) {
    fs::create_directories(root / "outside/inner");
    put(root / "outside/precious", "keep");
    put(root / "outside/inner/also", "keep");
    makeTree(root / "tree");
    // Both links lead out of the tree by absolute paths, so a removal that followed either would
    // destroy the files checked below.
    fs::create_symlink(root / "outside", root / "tree/Contents/to-folder");
    fs::create_symlink(root / "outside/precious", root / "tree/Contents/to-file");

    files.remove(root / "tree");
    EXPECT_FALSE(files.exists(root / "tree"));
    EXPECT_EQ(contents(root / "outside/precious"), "keep");
    EXPECT_EQ(contents(root / "outside/inner/also"), "keep");

    // A link given itself is removed as a link.
    fs::create_symlink(root / "outside", root / "link");
    files.remove(root / "link");
    EXPECT_FALSE(files.exists(root / "link"));
    EXPECT_TRUE(files.exists(root / "outside/precious"));

    fs::create_symlink("nowhere", root / "dangling");
    files.remove(root / "dangling");
    EXPECT_FALSE(files.exists(root / "dangling"));

    // Removing what is not there is an error, so a caller that tolerates absence has to handle it.
    EXPECT_THROW(files.remove(root / "absent"), fs::filesystem_error);
}

// Lowers the process's descriptor limit for one test.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may
        // raise the soft one again afterwards.
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Runs on an early return from a failed ASSERT as well; otherwise later tests in this process
    // would keep the low limit.
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(FileSystemTest, RemoveReachesTreesDeeperThanTheDescriptorLimit) {
    constexpr int depth = 300;
    fs::create_directory(root / "deep");
    // The tree is built through descriptors, each level made relative to the one above, so no more
    // than two of them are open at once and no path grows with the depth.
    int fd = ::open((root / "deep").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        const int inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(inner, 0);
        fd = inner;
    }
    ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644));
    ::close(fd);

    // Set only once the tree stands. 300 / 4 allows 75 descriptors for 300 levels, so a removal
    // that held one open per level would run out.
    const DescriptorLimit limit(depth / 4);
    files.remove(root / "deep");
    EXPECT_FALSE(files.exists(root / "deep"));
}

TEST_F(FileSystemTest, RemoveReportsAFailedDeletion) {
    makeTree(root / "tree");
    // The first two deletions go through and the third fails, so the tree is no longer whole; what
    // counts is that the error is thrown and the top folder remains.
    EXPECT_THROW(failing({.op = FileOp::remove, .nth = 3}).remove(root / "tree"), fs::filesystem_error);
    EXPECT_TRUE(files.exists(root / "tree"));
}

TEST_F(FileSystemTest, CreateFileReplacesALinkInsteadOfWritingThroughIt) {
    put(root / "target", "keep");
    fs::create_symlink(root / "target", root / "link");
    // Opening the name for writing in the ordinary way would follow the link and change target.
    File file = files.createFile(root / "link");
    file.write("new");
    file.close();
    EXPECT_EQ(contents(root / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    EXPECT_EQ(contents(root / "link"), "new");

    // An existing file is emptied.
    files.createFile(root / "target").close();
    EXPECT_EQ(contents(root / "target"), "");
}

TEST_F(FileSystemTest, CreateFileReplacesAFileItMayNotWriteTo) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write to any file; run as another user to see the refusal";
    }
    put(root / "read-only", "earlier");
    // With mode 0400 the file cannot be opened for writing by its owner, but replacing it needs
    // only write permission on the folder.
    fs::permissions(root / "read-only", fs::perms::owner_read);
    File file = files.createFile(root / "read-only");
    file.write("later");
    file.close();
    EXPECT_EQ(contents(root / "read-only"), "later");
}

TEST_F(FileSystemTest, AnOpenFileWritesInOrderAndTakesExactPermissionBits) {
    File file = files.createFile(root / "f");
    file.write("one ");
    // The length 3 leaves out the literal's terminating zero, which would otherwise land in the
    // file.
    file.write(std::as_bytes(std::span("two", 3)));
    file.setPermissions(fs::perms(04751)); // the set-user bit is not one of the nine
    file.close();
    EXPECT_EQ(contents(root / "f"), "one two");
    EXPECT_EQ(modeOf(root / "f"), 0751u);

    files.setPermissions(root / "f", fs::perms(0600));
    EXPECT_EQ(modeOf(root / "f"), 0600u);

    // Opening for writing neither empties the file nor appends: three bytes go over the first
    // three and " two" stays.
    File again = files.openForWriting(root / "f");
    again.write("ONE");
    again.close();
    EXPECT_EQ(contents(root / "f"), "ONE two");

    // Creation succeeds and the fault strikes later, so the File carries the faulty behaviour on
    // after the temporary FileSystem is gone.
    File failingWrite =
        failing({.op = FileOp::write, .error = std::errc::no_space_on_device}).createFile(root / "g");
    EXPECT_THROW(failingWrite.write("x"), fs::filesystem_error);
    // close throws its error, so a writer that needs to know its data was accepted has to call it
    // explicitly.
    File failingClose = failing({.op = FileOp::close}).createFile(root / "h");
    EXPECT_THROW(failingClose.close(), fs::filesystem_error);
}

// How many of the file's pages are in the page cache.
std::size_t cachedPages(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    const auto size = static_cast<std::size_t>(fs::file_size(path));
    // Mapping touches no byte and so reads nothing into the cache by itself. The length must not
    // be zero, as mmap refuses that; the callers pass files with content.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One byte per page, rounded up so that a partly filled last page counts: with pages of 4096
    // bytes, 4097 bytes need 2 entries and 1 MiB needs 256.
    std::vector<unsigned char> resident((size + page - 1) / page);
    EXPECT_EQ(::mincore(map, size, resident.data()), 0);
    ::munmap(map, size);
    // Only the lowest bit of each entry says whether the page is resident; the others are not to
    // be relied on.
    return static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char bit) { return bit & 1; }));
}

// A file written out as it is written keeps only its last windows in the page cache, and a flushed tree keeps
// none: neither is read again, and a music program's cached samples must stay. (On a memory-backed file
// system such as tmpfs every page stays, and the test has nothing to see.)
TEST_F(FileSystemTest, WritingOutAsWrittenAndFlushingATreeLeaveLittleInThePageCache) {
    struct statfs volume {};
    ASSERT_EQ(::statfs(root.c_str(), &volume), 0);
    if (volume.f_type == TMPFS_MAGIC || volume.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << root << " is in memory: its pages are never written out";
    constexpr std::size_t mib = 1 << 20;
    const std::string block(mib, 'x');
    files.createFolder(root / "tree");
    File file = files.createFile(root / "tree" / "big");
    file.writeOutAsWritten();
    for (int i = 0; i < 32; ++i)
        file.write(block);
    file.close();
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Counted before the contents are read, as reading brings the pages back in. Of the 32 MiB
    // written at most 6 MiB may remain, which is 1536 pages of 4096 bytes.
    EXPECT_LE(cachedPages(root / "tree" / "big"), 6 * mib / page);
    EXPECT_EQ(contents(root / "tree" / "big").size(), 32 * mib);

    // Written without writeOutAsWritten, so syncTree alone must get its pages out of the cache,
    // along with those of big that the read above brought back.
    files.writeFile(root / "tree" / "small", std::string(mib, 'y'));
    files.syncTree(root / "tree");
    EXPECT_EQ(cachedPages(root / "tree" / "big"), 0u);
    EXPECT_EQ(cachedPages(root / "tree" / "small"), 0u);
}

// A failed write-back or flush would otherwise be lost to the later flush: it is thrown as a failed write.
TEST_F(FileSystemTest, AFailedWriteBackIsAFailedWrite) {
    // The third window's start, the wait on the first, the flush that follows it.
    for (const int nth : {3, 4, 5}) {
        SCOPED_TRACE(nth);
        auto hits = std::make_shared<std::atomic<int>>(0);
        File file = failing({.op = FileOp::writeBack, .nth = nth}, hits).createFile(root / "f");
        file.writeOutAsWritten();
        // One write fills one window of 2 MiB. The first two writes account for write-back calls 1
        // and 2 and must succeed; the third makes calls 3, 4 and 5, so it is the one to throw in
        // every round.
        const std::string window(2 << 20, 'x');
        file.write(window);
        file.write(window);
        EXPECT_THROW(file.write(window), fs::filesystem_error);
        // Nothing more is written back once a call has failed, so the count stops at the failing
        // one.
        EXPECT_EQ(*hits, nth);
    }
}

// A disk's cache is one for all the files written to it: small files written out one after another, each
// too small to flush on its own, still flush between them every few MiB, whichever copy of the file layer
// wrote them, so that no flush finds much to write.
TEST_F(FileSystemTest, FilesWrittenOutTogetherFlushEveryFewMiBBetweenThem) {
    auto hits = std::make_shared<std::atomic<int>>(0);
    // Calls are numbered from 1, so nth = 0 makes none of them fail and the layer only counts.
    const FileSystem counted = failing({.op = FileOp::writeBack, .nth = 0}, hits);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) {
        // Each file goes through a new copy of the layer, so the flushes come out right only if
        // the amount written is tallied across copies.
        File file = counted.withPace(nullptr).createFile(root / ("f" + std::to_string(i)));
        file.writeOutAsWritten();
        file.write(mib);
        file.close(); // starts the write-back of its one MiB, and flushes when due
    }
    // Each of the 16 closes starts one write-back, which is a hit but not a flush. Between 4 and 8
    // flushes for 16 MiB means one every 2 to 4 MiB.
    const int flushes = *hits - 16;
    EXPECT_GE(flushes, 4);
    EXPECT_LE(flushes, 8);
}

TEST_F(FileSystemTest, AtomicWriteReplacesTheFileWhole) {
    files.writeAtomic(root / "record", "first");
    EXPECT_EQ(contents(root / "record"), "first");
    files.writeAtomic(root / "record", "second");
    EXPECT_EQ(contents(root / "record"), "second");
    // Also shows that no temporary file is left beside the record.
    EXPECT_EQ(names(root), (std::set<std::string>{"record"}));
}

TEST_F(FileSystemTest, AtomicWriteFailingBeforeTheRenameLeavesTheOldFileAndNoTemporary) {
    // One fault for each step up to and including the rename; until that succeeds the old record
    // must stay in place.
    const std::vector<FailOn> failures = {
        {.op = FileOp::createFile, .error = std::errc::permission_denied},
        {.op = FileOp::write, .error = std::errc::no_space_on_device},
        {.op = FileOp::sync, .error = std::errc::io_error},
        {.op = FileOp::close, .error = std::errc::io_error},
        {.op = FileOp::rename, .error = std::errc::io_error},
    };
    for (const FailOn& failure : failures) {
        SCOPED_TRACE(name(failure.op));
        // Each round starts again from a known record, written by the layer without faults.
        files.writeAtomic(root / "record", "old");
        try {
            failing(failure).writeAtomic(root / "record", "new");
            FAIL() << "no error";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), failure.error);
        }
        EXPECT_EQ(contents(root / "record"), "old");
        EXPECT_EQ(names(root), (std::set<std::string>{"record"}));
    }
}

TEST_F(FileSystemTest, AtomicWriteCountsAsDoneOnceRenamed) {
    files.writeAtomic(root / "record", "old");
    auto hits = std::make_shared<std::atomic<int>>(0);
    // After the rename the new contents already stand under the name, so throwing for the failed
    // folder sync would wrongly tell the caller that the old record is still there.
    EXPECT_NO_THROW(failing({.op = FileOp::syncFolder}, hits).writeAtomic(root / "record", "new"));
    // Without this the test would also pass if the folder were never synced and the fault never
    // met.
    EXPECT_EQ(hits->load(), 1);
    EXPECT_EQ(contents(root / "record"), "new");
}

TEST_F(FileSystemTest, WholeFileReadsAndWrites) {
    std::string bytes(200000, '\0');
    // i * 7 runs through all 256 byte values, zero included, so a read that stopped at a zero byte
    // or altered some value would differ.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    files.writeFile(root / "f", bytes);
    EXPECT_EQ(files.readFile(root / "f"), bytes);
    // The shorter text goes over 200000 bytes; none of the old tail may remain.
    files.writeFile(root / "f", "short");
    EXPECT_EQ(files.readFile(root / "f"), "short");

    const MappedFile mapped = files.map(root / "f");
    // Mapped bytes have no terminating zero, so the length has to be passed along.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.size()), "short");
    files.writeFile(root / "empty", "");
    // The system refuses to map zero bytes, yet an empty file must give an empty mapping and not
    // an error.
    EXPECT_EQ(files.map(root / "empty").size(), 0u);

    EXPECT_THROW(files.readFile(root / "absent"), fs::filesystem_error);
    EXPECT_THROW(files.readFile(root), fs::filesystem_error);
    // Long again, so that reading takes more than one call: when the second fails, readFile must
    // throw and not return the first part.
    files.writeFile(root / "f", bytes);
    EXPECT_THROW(failing({.op = FileOp::read, .nth = 2}).readFile(root / "f"), fs::filesystem_error);
    EXPECT_THROW(failing({.op = FileOp::map}).map(root / "f"), fs::filesystem_error);
}

TEST_F(FileSystemTest, FreeSpaceOfAVolume) {
    EXPECT_GT(files.freeSpace(root), 0u);
    // A volume that cannot be asked is an error and not zero bytes free, which would look like a
    // full disk.
    EXPECT_THROW(files.freeSpace(root / "absent"), fs::filesystem_error);
    EXPECT_THROW(failing({.op = FileOp::freeSpace}).freeSpace(root), fs::filesystem_error);
}

TEST_F(FileSystemTest, AFaultPicksOnlyItsPath) {
    // With no nth given the first matching call fails. The write to a does not match the path and
    // so does not use the fault up, and the count lasts from one call on picky to the next.
    const FileSystem picky = failing({.op = FileOp::createFile, .path = root / "b"});
    EXPECT_NO_THROW(picky.writeFile(root / "a", "x"));
    EXPECT_THROW(picky.writeFile(root / "b", "x"), fs::filesystem_error);
    EXPECT_NO_THROW(picky.writeFile(root / "b", "x")); // only the one chosen call fails
}

} // namespace
} // namespace vorlanti
