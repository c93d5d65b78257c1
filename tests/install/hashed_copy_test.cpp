// Copying a file from the bundle in place into staging, hashed on its way: the copy and its digest agree with
// the source whatever its size, a source that cannot serve is refused, and the copy's own failures and stops
// end it, also while its threads are at work.

#include "base/cancelled.h"
#include "install/hashed_copy.h"
#include "signing/bundle_resources.h"
#include "support/file_faults.h"
#include "support/files.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::string bytesOf(std::size_t size) {
    std::independent_bits_engine<std::mt19937, 8, unsigned> noise(7);
    std::string bytes(size, '\0');
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(noise()); });
    return bytes;
}

const auto never = [] {};

// Sizes on either side of the copy that a second and third thread share, with a last block that is not full.
TEST(HashedCopy, TheCopyAndItsDigestAreThoseOfTheSource) {
    TempFolder root("hashed-copy");
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, (std::size_t{4} << 20) - 1, (std::size_t{9} << 20) + 12345}) {
        SCOPED_TRACE(size);
        const std::string bytes = bytesOf(size);
        writeFile(root / "source", bytes);
        const fs::path target = root / ("copy" + std::to_string(size));
        File copy = FileSystem().createFile(target);
        const std::optional<std::string> digest =
            copyHashed(FileSystem(), root / "source", size, copy, never);
        copy.close();
        EXPECT_EQ(readFile(target), bytes);
        EXPECT_EQ(digest, sha256OfFile(target));
    }
}

TEST(HashedCopy, ASourceThatCannotServeIsRefused) {
    TempFolder root("hashed-copy");
    writeFile(root / "source", "twelve bytes");
    fs::create_directory(root / "folder");
    struct Case {
        const char* what;
        fs::path source;
        std::uint64_t size;
        FileSystem files;
    };
    const Case cases[] = {
        {"gone", root / "gone", 12, FileSystem()},
        {"another size than listed", root / "source", 13, FileSystem()},
        {"a folder", root / "folder", 12, FileSystem()},
        {"unreadable", root / "source", 12, failing({.op = FileOp::open, .path = root / "source"})},
        {"a read that fails", root / "source", 12, failing({.op = FileOp::read})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File copy = FileSystem().createFile(root / "copy");
        EXPECT_EQ(copyHashed(c.files, c.source, c.size, copy, never), std::nullopt);
    }
}

TEST(HashedCopy, AFailedWriteOrAStopEndsTheCopy) {
    TempFolder root("hashed-copy");
    for (const std::size_t size : {std::size_t{5000}, std::size_t{12} << 20}) {
        SCOPED_TRACE(size);
        writeFile(root / "source", bytesOf(size));
        {
            const FileSystem full = failing({.op = FileOp::write, .error = std::errc::no_space_on_device});
            File copy = full.createFile(root / "copy");
            EXPECT_THROW(copyHashed(full, root / "source", size, copy, never), std::system_error);
        }
        if (size > (4 << 20)) {
            File copy = FileSystem().createFile(root / "stopped");
            EXPECT_THROW(copyHashed(FileSystem(), root / "source", size, copy, [] { throw Cancelled(); }),
                         Cancelled);
        }
    }
}

} // namespace
} // namespace vorlanti
