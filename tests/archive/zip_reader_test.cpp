#include "archive/piecewise_unzip.h"
#include "archive/zip_reader.h"
#include "base/install_error.h"
#include "common/zip_writer.h"
#include "support/file_faults.h"

#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using test::zipArchive;
using test::ZipEntry;
using test::ZipOptions;

// Every case runs through both readers: the whole file's, and the one that follows a download as its file
// grows, which must come to exactly the same outcome.
enum class Reading { whole, piecewise };

class ZipReaderTest : public testing::TestWithParam<Reading> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zip-reader-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        archive = root / "download.zip";
        target = root / "staging" / "unpacked";
    }
    void TearDown() override { fs::remove_all(root); }

    void unzip(const std::string& bytes, const FileSystem& files = {}) {
        if (GetParam() == Reading::whole) {
            std::ofstream(archive, std::ios::binary) << bytes;
            ZipReader::unzip(files, archive, target);
            return;
        }
        // The archive arrives in pieces of a few sizes, so that headers and data are cut at many places.
        File download = FileSystem().createFile(archive);
        PiecewiseUnzip unpacking(files, archive, target, nullptr, context);
        unpacking.begun();
        const std::size_t step = 1 + bytes.size() / 9;
        for (std::size_t at = 0, round = 0; at < bytes.size(); ++round) {
            const std::size_t piece = std::min(bytes.size() - at, round % 3 == 0 ? std::size_t{7} : step);
            download.write(std::string_view(bytes).substr(at, piece));
            at += piece;
            unpacking.grown(at);
        }
        download.close();
        if (!unpacking.finish()) {
            // What was read of the archive was let go: it comes again, whole, for the whole-file reader.
            std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
            ZipReader::unzip(files, archive, target);
            fetchedAgain = true;
        }
        again = unpacking.unpackedAgain();
    }

    // For a sound archive, that the piecewise reader used what it unpacked as the archive arrived.
    void expectUsedAsArrived() const {
        if (GetParam() == Reading::piecewise) {
            EXPECT_FALSE(again);
        }
    }

    // Every item under the target: relative path to content, with folders as "/".
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> items;
        for (const auto& item : fs::recursive_directory_iterator(target)) {
            const std::string path = fs::relative(item.path(), target).string();
            if (item.is_directory())
                items[path] = "/";
            else
                items[path] = read(item.path());
        }
        return items;
    }

    static std::string read(const fs::path& path) {
        std::ostringstream bytes;
        bytes << std::ifstream(path, std::ios::binary).rdbuf();
        return bytes.str();
    }

    static unsigned mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode;
    }

    // Expects `unpack` carrying the archive's location.
    void expectUnpack(const std::string& bytes, const FileSystem& files = {}) {
        try {
            unzip(bytes, files);
            ADD_FAILURE() << "unpacked without error";
        } catch (const InstallError& e) {
            EXPECT_EQ(e, InstallError::unpack(archive)) << e.description();
        }
    }

    fs::path root, archive, target;
    InstallContext context;
    bool again = false;
    bool fetchedAgain = false;
};

std::string binary(std::size_t size) {
    std::string data;
    std::uint32_t state = 7;
    while (data.size() < size) {
        state = state * 1664525u + 1013904223u;
        // Mostly repeated words with some noise, so deflate shrinks it but not to nothing.
        data += (state >> 29) == 0 ? std::string(1, static_cast<char>(state >> 8)) : "plugin_code ";
    }
    data.resize(size);
    return data;
}

void patch16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

TEST_P(ZipReaderTest, EmptyArchiveMakesTheFolderAndWritesNothing) {
    unzip(zipArchive({}));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(tree().empty());
    expectUsedAsArrived();
}

TEST_P(ZipReaderTest, StoredAndDeflatedEntriesComeOutByteForByte) {
    const std::string big = binary(300'000); // several inflate chunks
    unzip(zipArchive({
        {.name = "Foo.vst3/Contents/Info.plist", .data = "<plist/>"},
        {.name = "Foo.vst3/Contents/x86_64-linux/Foo.so", .data = big, .method = 8},
        {.name = "Foo.vst3/Contents/Resources/empty", .data = ""},
        {.name = "Foo.vst3/Contents/Resources/empty-deflated", .data = "", .method = 8},
        // The local header's name, extra field and sizes are skipped, never trusted; the central record's
        // extra field and comment are skipped.
        {.name = "Foo.vst3/notes.txt",
         .data = "notes",
         .method = 8,
         .localName = "something else entirely",
         .localExtra = std::string(9, 'x'),
         .extra = "UT\x05\x00\x01\x00\x00\x00\x00",
         .comment = "a comment"},
    }));
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"Foo.vst3", "/"},
                          {"Foo.vst3/Contents", "/"},
                          {"Foo.vst3/Contents/Info.plist", "<plist/>"},
                          {"Foo.vst3/Contents/Resources", "/"},
                          {"Foo.vst3/Contents/Resources/empty", ""},
                          {"Foo.vst3/Contents/Resources/empty-deflated", ""},
                          {"Foo.vst3/Contents/x86_64-linux", "/"},
                          {"Foo.vst3/Contents/x86_64-linux/Foo.so", big},
                          {"Foo.vst3/notes.txt", "notes"},
                      }));
}

// Files keep the owner's bits and at most read and execute for the group and others, and an entry without
// a Unix mode gets 0644, whatever the umask; folders are made 0755 less the umask.
TEST_P(ZipReaderTest, FilesKeepTheOwnersBitsButNeverGroupOrOtherWrite) {
    struct Case {
        std::uint32_t unixMode;
        std::uint16_t madeBy; // the system that made the entry: 3 Unix, 0 MS-DOS, 10 NTFS
        unsigned placed;
    };
    const Case cases[] = {
        {0100755, 3, 0755},
        {0100644, 3, 0644},
        {0100700, 3, 0700},
        {0100600, 3, 0600},
        {0100777, 3, 0755},
        {0100666, 3, 0644},
        {0100444, 3, 0444},
        {0100775, 3, 0755},
        {0104755, 3, 0755} /* setuid dropped */,
        {0107777, 3, 0755},
        {0, 3, 0644} /* no mode recorded */,
        {0100755, 0, 0644} /* another system's attributes */,
        {0, 10, 0644},
    };
    std::vector<ZipEntry> entries;
    for (const Case& c : cases)
        entries.push_back({.name = "Foo.vst3/" + std::to_string(c.unixMode) + "-" + std::to_string(c.madeBy),
                           .data = "x",
                           .attributes = c.unixMode << 16,
                           .madeBy = static_cast<std::uint16_t>(c.madeBy << 8 | 20)});
    const std::string archive = zipArchive(entries);
    for (const unsigned mask : {0002u, 0022u, 0077u}) {
        SCOPED_TRACE(mask);
        fs::remove_all(target);
        const mode_t earlier = ::umask(mask);
        unzip(archive);
        ::umask(earlier);
        EXPECT_EQ(mode(target / "Foo.vst3") & 07777, 0755u & ~mask);
        for (const Case& c : cases) {
            const unsigned actual =
                mode(target / "Foo.vst3" / (std::to_string(c.unixMode) + "-" + std::to_string(c.madeBy)));
            EXPECT_TRUE(S_ISREG(actual));
            EXPECT_EQ(actual & 07777, c.placed) << std::oct << c.unixMode << " made by " << c.madeBy;
        }
    }
}

TEST_P(ZipReaderTest, InvalidUtf8InANameBecomesTheReplacementCharacter) {
    unzip(zipArchive({{.name = "caf\xC3\xA9/bad\xFFname", .data = "a"}}));
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"caf\xC3\xA9", "/"},
                          {"caf\xC3\xA9/bad\xEF\xBF\xBDname", "a"},
                      }));
}

TEST_P(ZipReaderTest, ALaterEntryOfTheSameNameReplacesTheEarlier) {
    unzip(zipArchive({
        {.name = "a/file", .data = "the first, longer content"},
        {.name = "a/file", .data = "second", .method = 8, .attributes = 0100600u << 16},
    }));
    EXPECT_EQ(read(target / "a/file"), "second");
    EXPECT_EQ(mode(target / "a/file") & 0777, 0600u);
}

TEST_P(ZipReaderTest, AFolderEntryBecomesAnEmptyFileAndBlocksTheEntriesBeneathIt) {
    try {
        unzip(zipArchive({
            {.name = "Foo.component/", .data = "", .attributes = 040755u << 16},
            {.name = "Foo.component/Contents/Info.plist", .data = "<plist/>"},
        }));
        ADD_FAILURE() << "unpacked without error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::not_a_directory) << e.what();
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "Foo.component")));
    EXPECT_EQ(fs::file_size(target / "Foo.component"), 0u);
}

// Each name (with its attributes) in the middle of a sound archive: the refused ones end the unpacking with
// `unsafe` after the entry before them and before the one after them; the accepted ones land at `path`.
TEST_P(ZipReaderTest, PathSafetyRules) {
    constexpr std::uint32_t file = 0100644u << 16;
    constexpr std::uint32_t link = 0120777u << 16;
    struct Case {
        std::string name;
        std::uint32_t attributes;
        std::optional<std::string> path; // where it lands; absent when refused
    };
    const Case cases[] = {
        {"../x", file, {}},
        {"a/../b", file, {}},
        {"a/..", file, {}},
        {"..", file, {}},
        {"/x", file, {}},
        {"/", file, {}},
        {"a\\b", file, {}},
        {"..\\x", file, {}},
        {"ok", link, {}},        // a symbolic link, whatever its name
        {"ok", 0xA0000000u, {}}, // file type bits alone say link
        {std::string("x\0/../y", 7), file, {}},
        {std::string("a\0b", 3), file, {}},
        {"a/..b", file, "a/..b"},
        {"a/.../b", file, "a/.../b"},
        {"..a", file, "..a"},
        {"./x", file, "x"},
        {"a//b", file, "a/b"},
        {"ok", (0100644u << 16) | 0xA000u, "ok"}, // 0xA only in the lower half: not a link
        // Overlong encodings of "." never decode to it.
        {"\xC0\xAE\xC0\xAE/x", file, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/x"},
        {"\xE0\x80\xAE\xE0\x80\xAE\xC0\xAFx", file,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        fs::remove_all(target);
        const std::string bytes = zipArchive({
            {.name = "before", .data = "1"},
            {.name = c.name, .data = "2", .attributes = c.attributes},
            {.name = "after", .data = "3"},
        });
        if (c.path) {
            ASSERT_NO_THROW(unzip(bytes));
            EXPECT_EQ(read(target / *c.path), "2");
            EXPECT_EQ(read(target / "after"), "3");
        } else {
            try {
                unzip(bytes);
                ADD_FAILURE() << "unpacked without error";
            } catch (const InstallError& e) {
                EXPECT_EQ(e, InstallError::unsafe()) << e.description();
            }
            EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"before", "1"}}));
        }
        EXPECT_FALSE(fs::exists(root / "x"));
        EXPECT_FALSE(fs::exists(root / "staging" / "x"));
    }
}

// Archives with one fault each; every one ends in `unpack`. `kept` is what was written before the fault
// showed.
TEST_P(ZipReaderTest, StructuralFaultsEndInUnpack) {
    const std::string data = binary(200'000);
    const ZipEntry sound{.name = "sound", .data = "fine"};
    std::string wrongCentralSignature = zipArchive({sound});
    wrongCentralSignature[wrongCentralSignature.size() - 22 - 46 - 5] = 'X';
    std::string nameTooLong = zipArchive({sound});
    patch16(nameTooLong, nameTooLong.size() - 22 - 46 - 5 + 28, 0xFFFF);
    std::string dataPastTheEnd = zipArchive({sound});
    patch16(dataPastTheEnd, 28, 0xFFFF); // local extra length
    std::string wrongEndSignature = zipArchive({sound});
    wrongEndSignature[wrongEndSignature.size() - 22] = 'X';

    using Kept = std::map<std::string, std::string>;
    struct Case {
        std::string what;
        std::string bytes;
        Kept kept;
        // The failing entry's own file stays too, holding whatever the reader found where it looked.
        bool andTheFailingEntry = false;
    };
    const Kept nothing;
    const Case cases[] = {
        {"an empty file", "", nothing},
        {"shorter than an end record", zipArchive({}).substr(1), nothing},
        {"an archive comment", zipArchive({sound}, {.comment = "made by hand"}), nothing},
        {"bytes after the end record", zipArchive({sound}, {.trailing = std::string(1, '\0')}), nothing},
        {"a wrong end record signature", wrongEndSignature, nothing},
        {"a wrong central record signature", wrongCentralSignature, nothing},
        {"a central directory past the end", zipArchive({sound}, {.centralOffset = 0x7FFFFFF0}), nothing},
        {"more entries counted than recorded", zipArchive({sound}, {.count = 2}), Kept{{"sound", "fine"}}},
        {"a name running past the end", nameTooLong, nothing},
        {"data running past the end", dataPastTheEnd, nothing},
        {"data descriptors",
         zipArchive({{.name = "a", .data = "one", .dataDescriptor = true},
                     {.name = "b", .data = "two", .dataDescriptor = true}}),
         Kept{{"a", "one"}}, true},
        {"bytes between entries",
         zipArchive({{.name = "a", .data = "one", .after = "junk"}, {.name = "b", .data = "two"}}),
         Kept{{"a", "one"}}, true},
        {"a wrong CRC-32 on stored data", zipArchive({{.name = "a", .data = "one", .crc = 1234}}),
         Kept{{"a", "one"}}},
        {"a wrong size on stored data", zipArchive({{.name = "a", .data = "one", .size = 4}}),
         Kept{{"a", "one"}}},
        {"a wrong CRC-32 on deflated data", zipArchive({{.name = "a", .data = "one", .method = 8, .crc = 0}}),
         Kept{{"a", "one"}}},
        {"corrupt deflate data",
         zipArchive({{.name = "a", .data = "one", .method = 8, .stored = "\xFF\xFF\xFF"}}), Kept{{"a", ""}}},
        {"truncated deflate data",
         zipArchive(
             {{.name = "a", .data = data, .method = 8, .stored = test::deflated(data).substr(0, 1000)}}),
         Kept{}, true},
        {"stray bytes after the deflate stream",
         zipArchive({{.name = "a", .data = "one", .method = 8, .stored = test::deflated("one") + "xx"}}),
         Kept{{"a", "one"}}},
        {"an unknown method, copied raw",
         zipArchive({{.name = "a", .data = "one", .method = 12, .stored = test::deflated("one")}}),
         Kept{{"a", test::deflated("one")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        expectUnpack(c.bytes);
        if (!fs::exists(target))
            continue;
        Kept written = tree();
        if (c.andTheFailingEntry) {
            EXPECT_EQ(written.size(), c.kept.size() + 1);
            std::erase_if(written, [&](const auto& item) { return !c.kept.contains(item.first); });
        }
        EXPECT_EQ(written, c.kept);
    }
}

// Bytes that deflate does not shrink, so that a few MB of them make an entry large enough to be inflated and
// written on two threads.
std::string noise(std::size_t size) {
    std::string data(size, '\0');
    std::uint32_t state = 11;
    for (char& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return data;
}

TEST_P(ZipReaderTest, LargeDeflatedEntriesComeOutWhole) {
    const std::string large = noise(3'000'000) + binary(2'000'000);
    unzip(zipArchive(
        {{.name = "large", .data = large, .method = 8}, {.name = "small", .data = "s", .method = 8}}));
    EXPECT_EQ(read(target / "large"), large);
    EXPECT_EQ(read(target / "small"), "s");
    expectUsedAsArrived();
}

// What lets a placing end with its download: an entry is in its file, with its bytes, while the rest of the
// archive has not arrived.
TEST_P(ZipReaderTest, PiecewiseAnEntryIsWrittenBeforeTheArchiveEnds) {
    if (GetParam() == Reading::whole)
        GTEST_SKIP() << "only the piecewise reader reads an archive that is still arriving";
    const std::string first = noise(2'000'000);
    const std::string bytes = zipArchive({{.name = "first", .data = first, .method = 8},
                                          {.name = "second", .data = binary(100'000), .method = 8}});
    const std::size_t firstEnds = bytes.find("PK\x03\x04", 4); // the second entry's local header
    ASSERT_NE(firstEnds, std::string::npos);
    File download = FileSystem().createFile(archive);
    PiecewiseUnzip unpacking({}, archive, target, nullptr, context);
    unpacking.begun();
    download.write(std::string_view(bytes).substr(0, firstEnds));
    unpacking.grown(firstEnds);
    std::error_code error;
    for (int i = 0; i < 1000 && fs::file_size(target / "first", error) != first.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read(target / "first"), first);
    download.write(std::string_view(bytes).substr(firstEnds));
    unpacking.grown(bytes.size());
    download.close();
    unpacking.finish();
    EXPECT_FALSE(unpacking.unpackedAgain());
    EXPECT_EQ(read(target / "second"), binary(100'000));
}

// The archive's bytes the walk has not read are dirty in the page cache: a download does not run more than a
// few MiB ahead of the walk, and goes on as the walk comes nearer.
TEST_P(ZipReaderTest, PiecewiseADownloadWaitsForTheWalkToComeNear) {
    if (GetParam() == Reading::whole)
        GTEST_SKIP() << "only the piecewise reader reads an archive that is still arriving";
    const std::string large = noise(48 << 20);
    const std::string bytes = zipArchive({{.name = "large", .data = large}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const FileSystem held([&, released](FileOp op, const fs::path& path) -> std::error_code {
        if (op == FileOp::write && path == target / "large")
            released.wait(); // the walk stops at its first write
        return {};
    });
    File download = FileSystem().createFile(archive);
    download.write(bytes);
    download.close();
    PiecewiseUnzip unpacking(held, archive, target, nullptr, context);
    unpacking.begun();
    auto grown = std::async(std::launch::async, [&] { unpacking.grown(bytes.size()); });
    EXPECT_EQ(grown.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(grown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    unpacking.finish();
    EXPECT_FALSE(unpacking.unpackedAgain());
    EXPECT_EQ(read(target / "large"), large);
}

// The piecewise reader lets go of the archive's bytes as it reads them, so that the archive is not held whole
// beside what it unpacks to. Where it then cannot tell the outcome, the archive comes again, whole, for the
// whole-file reader; an archive spoiled at its first entry is still whole and needs no second coming.
TEST_P(ZipReaderTest, WhatWasReadIsLetGoAndAnArchiveSpoiledAfterThatComesAgain) {
    const std::string large = noise(600'000);
    struct Case {
        std::string what;
        std::vector<ZipEntry> entries;
        bool unpacks;    // the whole-file reader's outcome: unpacked, or `unpack`
        bool comesAgain; // for the piecewise reader
    };
    const Case cases[] = {
        {"a sound archive", {{.name = "a", .data = large}, {.name = "b", .data = "two"}}, true, false},
        {"a data descriptor after a large entry",
         {{.name = "a", .data = large}, {.name = "b", .data = "two", .dataDescriptor = true}},
         true,
         true},
        {"a local name the central directory does not give",
         {{.name = "a", .data = large}, {.name = "b", .data = "two", .localName = "c"}},
         true,
         true},
        {"a data descriptor at the first entry",
         {{.name = "a", .data = large, .dataDescriptor = true}, {.name = "b", .data = "two"}},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(target);
        fetchedAgain = false;
        const std::string bytes = zipArchive(c.entries);
        if (c.unpacks) {
            unzip(bytes);
            EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"a", large}, {"b", "two"}}));
        } else {
            expectUnpack(bytes);
        }
        if (GetParam() == Reading::piecewise) {
            EXPECT_EQ(fetchedAgain, c.comesAgain);
            if (!c.comesAgain && c.unpacks) {
                EXPECT_LT(FileSystem().allocatedSize(archive), bytes.size() / 4);
            }
        }
    }
}

// Entries are written by several threads, largest first, yet the error is always the one a walk in archive
// order meets first, and a sound archive comes out whole.
TEST_P(ZipReaderTest, TheFirstFailingEntryInArchiveOrderGivesTheError) {
    enum class Expect { whole, crc, write, unsafe };
    struct Case {
        std::string what;
        std::optional<int> crcAt, writeFailsAt, unsafeAt;
        Expect expect;
    };
    const Case cases[] = {
        {"a sound archive", {}, {}, {}, Expect::whole},
        {"a write failure before a bad CRC-32 and an unsafe name", 7, 3, 20, Expect::write},
        {"a bad CRC-32 before a write failure of the largest entry", 7, 12, 20, Expect::crc},
        {"a bad CRC-32 before an unsafe name", 7, {}, 20, Expect::crc},
        {"an unsafe name after sound entries", {}, {}, 20, Expect::unsafe},
    };
    const auto entryName = [](int i) {
        return "Foo.vst3/Contents/Group" + std::to_string(i % 3) + "/e" + std::to_string(i);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZipEntry> entries;
        std::map<std::string, std::string> expected;
        for (int i = 0; i < 24; ++i) {
            // A few large entries, so that the order of writing differs from the archive's.
            std::string data = i % 4 == 0 ? noise(100'000 + 10'000 * static_cast<std::size_t>(i))
                                          : binary(1000 + 37 * static_cast<std::size_t>(i));
            if (c.writeFailsAt == i)
                data = noise(500'000);
            ZipEntry entry{
                .name = entryName(i), .data = data, .method = static_cast<std::uint16_t>(i % 2 ? 8 : 0)};
            if (c.crcAt == i)
                entry.crc = 1234;
            if (c.unsafeAt == i)
                entry.name = "Foo.vst3/../x";
            entries.push_back(entry);
            if (i < c.unsafeAt.value_or(24))
                expected[entryName(i)] = data;
        }
        const std::string bytes = zipArchive(entries);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            fs::remove_all(target);
            const FileSystem files = c.writeFailsAt
                                         ? test::failing({.op = FileOp::write,
                                                          .error = std::errc::no_space_on_device,
                                                          .path = target / entryName(*c.writeFailsAt)})
                                         : FileSystem();
            try {
                unzip(bytes, files);
                EXPECT_EQ(c.expect, Expect::whole);
            } catch (const InstallError& e) {
                EXPECT_EQ(e,
                          c.expect == Expect::unsafe ? InstallError::unsafe() : InstallError::unpack(archive))
                    << e.description();
                EXPECT_TRUE(c.expect == Expect::unsafe || c.expect == Expect::crc);
            } catch (const std::system_error& e) {
                EXPECT_EQ(c.expect, Expect::write) << e.what();
                EXPECT_EQ(e.code(), std::errc::no_space_on_device);
            }
            if (c.expect == Expect::whole || c.expect == Expect::unsafe) {
                std::map<std::string, std::string> files;
                for (const auto& [path, content] : tree())
                    if (content != "/")
                        files[path] = content;
                EXPECT_TRUE(files == expected) << files.size() << " files";
            }
        }
    }
}

TEST_P(ZipReaderTest, NoEntryWritesMoreThanOneChunkPastItsDeclaredSize) {
    struct Case {
        std::string data;
        std::uint16_t method;
    };
    for (const auto& [data, method] : {Case{binary(1'000'000), 8}, Case{noise(3'000'000), 8},
                                       Case{binary(200'000), 0}, Case{binary(200'000), 12}}) {
        SCOPED_TRACE(testing::Message() << "method " << method << ", " << data.size() << " bytes");
        fs::remove_all(target);
        expectUnpack(zipArchive({{.name = "bomb", .data = data, .method = method, .size = 1000}}));
        const std::string written = read(target / "bomb");
        EXPECT_GT(written.size(), 1000u);
        EXPECT_LE(written.size(), 1000u + 65536u);
        EXPECT_EQ(written, data.substr(0, written.size()));
    }
}

TEST_P(ZipReaderTest, AFailedWriteOfALargeEntryIsThrownAndEndsTheWriting) {
    const std::string bytes = zipArchive({{.name = "large", .data = noise(4'000'000), .method = 8}});
    try {
        unzip(bytes, test::failing({.op = FileOp::write, .error = std::errc::no_space_on_device, .nth = 3}));
        ADD_FAILURE() << "unpacked without error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    EXPECT_LT(fs::file_size(target / "large"), 4'000'000u);
}

TEST_P(ZipReaderTest, DeclaredSizesBeyondTheFreeSpaceAreToldAsAFullVolumeBeforeAnythingIsWritten) {
    fs::create_directories(target);
    const std::uintmax_t free = fs::space(target).available;
    const std::uintmax_t entries = free / 0xFFFFFFFFu + 1;
    if (entries > 0xFFFF)
        GTEST_SKIP() << "the volume has more room than an archive can declare";
    std::vector<ZipEntry> bytes;
    for (std::uintmax_t i = 0; i < entries; ++i)
        bytes.push_back({.name = "huge" + std::to_string(i), .data = "x", .size = 0xFFFFFFFFu});
    try {
        unzip(zipArchive(bytes));
        ADD_FAILURE() << "unpacked without error";
    } catch (const InstallError& e) {
        ASSERT_TRUE(e.is<InstallError::NoSpace>()) << e.description();
        const auto& full = std::get<InstallError::NoSpace>(e.value());
        EXPECT_EQ(full.volume, FileSystem::volumeOf(target));
        EXPECT_EQ(full.needed, entries * 0xFFFFFFFFu);
        EXPECT_GT(full.needed, full.free);
    }
    EXPECT_TRUE(tree().empty());
}

TEST_P(ZipReaderTest, FileLayerErrorsPassThroughUnchanged) {
    const std::string bytes = zipArchive({{.name = "dir/file", .data = "content", .method = 8}});
    struct Case {
        FileOp op;
        std::errc error;
    };
    const Case cases[] = {
        {FileOp::open, std::errc::permission_denied}, // reading the archive
        {FileOp::map, std::errc::not_enough_memory},
        {FileOp::createFolder, std::errc::read_only_file_system},
        {FileOp::freeSpace, std::errc::io_error},
        {FileOp::write, std::errc::no_space_on_device},
        {FileOp::createFile, std::errc::no_space_on_device}, // a full volume is not a broken archive
        {FileOp::close, std::errc::io_error},
        {FileOp::setPermissions, std::errc::operation_not_permitted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name(c.op));
        fs::remove_all(target);
        // A file is made with its permissions; they are set apart only where the umask would take some.
        const mode_t earlier = ::umask(c.op == FileOp::setPermissions ? 0077 : 0022);
        try {
            unzip(bytes, test::failing({.op = c.op, .error = c.error}));
            ::umask(earlier);
            ADD_FAILURE() << "unpacked without error";
        } catch (const InstallError& e) {
            ::umask(earlier);
            ADD_FAILURE() << e.description();
        } catch (const std::system_error& e) {
            ::umask(earlier);
            EXPECT_EQ(e.code(), c.error) << e.what();
        }
    }
}

TEST_P(ZipReaderTest, AMissingArchiveIsTheFileSystemsError) {
    try {
        ZipReader::unzip({}, root / "absent.zip", target);
        ADD_FAILURE() << "unpacked without error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST_P(ZipReaderTest, AnEntryWhoseFileCannotBeCreatedIsUnpack) {
    // The second entry names the folder the first one made.
    expectUnpack(zipArchive({{.name = "a/b", .data = "1"}, {.name = "a", .data = "2"}}));
    expectUnpack(zipArchive({{.name = "a", .data = "1"}}), test::failing({.op = FileOp::createFile}));
}

INSTANTIATE_TEST_SUITE_P(Readers, ZipReaderTest, testing::Values(Reading::whole, Reading::piecewise),
                         [](const testing::TestParamInfo<Reading>& info) {
                             return info.param == Reading::whole ? "Whole" : "Piecewise";
                         });

} // namespace
} // namespace vorlanti
