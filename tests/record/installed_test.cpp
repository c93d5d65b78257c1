/*
 * Checks where an installer keeps its folders and its JSON record of installed builds, what bytes
 * that record may hold, and how reading and writing behave when the disk does not cooperate.
 * decodeRecord and encodeRecord are tried first on strings alone. The fixture then gives each test
 * a temporary home and builds a new Installer for each call, so whatever one call sees of an
 * earlier one has come through the record file. Faults are injected through the FileSystem handed
 * to the installer, while transport and signatures are fixed answers.
 */
#include "install/installer.h"
#include "support/file_faults.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;

// Throws on any request, so a test that reached for the network would get an exception instead of
// a connection.
class NoTransport : public Transport {
public:
    Reply send(const Request&, std::stop_token) override {
        throw TransportError(0, "no network in this test");
    }
};

// Accepts any path as signed, so these tests need no signed bundles.
class Yes : public Signatures {
public:
    bool signedByUs(const fs::path&) const noexcept override { return true; }
};

TEST(FoldersTest, LieInTheHomeFoldersLibrary) {
    const Folders folders = Folders::macOS(fs::path("/Users/ann"));
    EXPECT_EQ(folders.components, fs::path("/Users/ann/Library/Audio/Plug-Ins/Components"));
    EXPECT_EQ(folders.vst3, fs::path("/Users/ann/Library/Audio/Plug-Ins/VST3"));
    EXPECT_EQ(folders.support, fs::path("/Users/ann/Library/Application Support/Vorlanti"));

    const Installer installer(folders, std::make_shared<NoTransport>(), std::make_shared<Yes>());
    EXPECT_EQ(installer.recordPath(),
              fs::path("/Users/ann/Library/Application Support/Vorlanti/Installed.json"));
    // Vectors compare element by element, so this fixes the order, au before vst3, as well as each
    // format's folder and file extension.
    EXPECT_EQ(installer.formats(), (std::vector<Format>{
                                       {"au", "/Users/ann/Library/Audio/Plug-Ins/Components", "component"},
                                       {"vst3", "/Users/ann/Library/Audio/Plug-Ins/VST3", "vst3"},
                                   }));
}

TEST(InstallRecordTest, ReadingRules) {
    struct Case {
        std::string name;
        std::string file;
        std::optional<InstallRecord> record; // absent: unreadable
    };
    const std::vector<Case> cases = {
        {"an empty object", "{}", InstallRecord{}},
        {"spacing and escapes",
         " {\n \"p\\u0031\" : { \"bundles\" : [ \"\\/a\\/B.vst3\" , \"/c\" ],\n \"buildId\":\"b\\u00e9\" } "
         "}\n",
         InstallRecord{{"p1", {"b\xc3\xa9", {"/a/B.vst3", "/c"}}}}},
        {"further keys ignored", R"({"p":{"buildId":"b","bundles":[],"size":3,"x":{"y":null}}})",
         InstallRecord{{"p", {"b", {}}}}},
        {"any member name", R"({"":{"buildId":"","bundles":[]},"a b/c":{"buildId":"b","bundles":["/x"]}})",
         InstallRecord{{"", {"", {}}}, {"a b/c", {"b", {"/x"}}}}},
        {"no bundles", R"({"p":{"buildId":"b"}})", std::nullopt},
        {"no buildId", R"({"p":{"bundles":[]}})", std::nullopt},
        {"a numeric buildId", R"({"p":{"buildId":7,"bundles":[]}})", std::nullopt},
        {"a null buildId", R"({"p":{"buildId":null,"bundles":[]}})", std::nullopt},
        {"bundles not an array", R"({"p":{"buildId":"b","bundles":"/x"}})", std::nullopt},
        {"a bundle not a string", R"({"p":{"buildId":"b","bundles":["/x",1]}})", std::nullopt},
        {"an entry not an object", R"({"p":["b"]})", std::nullopt},
        {"one bad entry among good ones", R"({"a":{"buildId":"b","bundles":[]},"p":{"buildId":"b"}})",
         std::nullopt},
        {"an array", "[]", std::nullopt},
        {"an empty file", "", std::nullopt},
        {"not JSON", "buildId=b", std::nullopt},
        {"cut short", R"({"p":{"buildId":"b","bundles":[)", std::nullopt},
        {"not UTF-8", "{\"p\":{\"buildId\":\"\xff\",\"bundles\":[]}}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two outcomes must stay apart: "{}" decodes to a record without entries, while "[]"
        // and an empty file throw.
        if (c.record) {
            EXPECT_EQ(decodeRecord(c.file), *c.record);
        } else {
            EXPECT_THROW(decodeRecord(c.file), RecordError);
        }
    }
}

TEST(InstallRecordTest, WritesCompactlyJustTheTwoKeysAndReadsBack) {
    const InstallRecord record = {
        {"p2",
         {"b9",
          {"/h/Library/Audio/Plug-Ins/Components/A.component", "/h/Library/Audio/Plug-Ins/VST3/A.vst3"}}},
        {"p1", {"b10", {}}},
        {"with \"quote\"", {"b\xc3\xa9", {"/x y"}}},
    };
    const std::string bytes = encodeRecord(record);
    // None of the strings above holds a newline, a tab or a colon followed by a space, so finding
    // one would mean the encoder had added layout.
    EXPECT_EQ(bytes.find_first_of("\n\t"), std::string::npos);
    EXPECT_EQ(bytes.find(": "), std::string::npos);
    EXPECT_EQ(decodeRecord(bytes), record);
    // decodeRecord ignores further keys, so the round trip alone would not notice an extra one. A
    // separate parse counts the keys of each entry.
    const nlohmann::json written = nlohmann::json::parse(bytes);
    for (const auto& [plugin, entry] : written.items())
        EXPECT_EQ(entry.size(), 2u) << plugin;
    EXPECT_EQ(encodeRecord({}), "{}");
}

class InstallerRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vorlanti-home-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's, which is why it gets the string's own
        // buffer and home is taken from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
    }
    void TearDown() override { fs::remove_all(home); }

    // Uses the real file system unless a test passes one that fails at a chosen operation.
    Installer installer(FileSystem files = {}) const {
        return Installer(Folders::macOS(home), std::make_shared<NoTransport>(), std::make_shared<Yes>(),
                         std::move(files));
    }
    // Writes the bytes as they are, bypassing encodeRecord, so that a test can put down a broken
    // record. The folder comes first because writing a record does not create it.
    void putRecord(const std::string& bytes) const {
        fs::create_directories(Folders::macOS(home).support);
        FileSystem().writeFile(installer().recordPath(), bytes);
    }

    fs::path home;
};

TEST_F(InstallerRecordTest, NoRecordFileIsAnEmptyRecordAndNoBuilds) {
    EXPECT_EQ(installer().readRecord(), InstallRecord{});
    EXPECT_EQ(installer().installedBuilds(), std::vector<std::string>{});
    // The calls above ran without a support folder; now the folder exists but holds no record, and
    // the answer is the same.
    fs::create_directories(Folders::macOS(home).support);
    EXPECT_EQ(installer().installedBuilds(), std::vector<std::string>{});
}

TEST_F(InstallerRecordTest, InstalledBuildsAreSortedOrdinallyOnePerEntry) {
    putRecord(R"({"p2":{"buildId":"b9","bundles":["/x"]},"p1":{"buildId":"b10","bundles":[]},)"
              R"("p3":{"buildId":"B2","bundles":[]},"p4":{"buildId":"b9","bundles":[]}})");
    // Order goes by bytes: upper-case B sorts before b, and b10 before b9 because 1 is less than
    // 9. b9 appears twice since p2 and p4 both hold it.
    EXPECT_EQ(installer().installedBuilds(), (std::vector<std::string>{"B2", "b10", "b9", "b9"}));
    putRecord("{}");
    EXPECT_EQ(installer().installedBuilds(), std::vector<std::string>{});
}

TEST_F(InstallerRecordTest, AnUnreadableRecordGivesNoBuildsAndItsErrorToReaders) {
    const std::vector<std::string> files = {R"({"p":{"buildId":"b"}})", "", "not json"};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        putRecord(file);
        // nullopt says that the builds are unknown, which a caller can tell from the empty list of
        // a home without a record.
        EXPECT_EQ(installer().installedBuilds(), std::nullopt);
        EXPECT_THROW(installer().readRecord(), RecordError);
    }

    // Something else at the record's name counts as a record that cannot be read, not as none.
    fs::remove(installer().recordPath());
    fs::create_directory(installer().recordPath());
    EXPECT_EQ(installer().installedBuilds(), std::nullopt);
    EXPECT_THROW(installer().readRecord(), fs::filesystem_error);
    fs::remove(installer().recordPath());
    // A link to nothing: a check that follows links would find no file here, yet the answer must
    // be nullopt and not an empty list.
    fs::create_symlink("nowhere", installer().recordPath());
    EXPECT_EQ(installer().installedBuilds(), std::nullopt);

    // A failure to read or to look at all is an unreadable record too.
    fs::remove(installer().recordPath());
    putRecord("{}");
    // The record on disk is a valid "{}", so the failures below come from the injected faults
    // alone.
    EXPECT_EQ(installer(test::failing({.op = FileOp::read})).installedBuilds(), std::nullopt);
    EXPECT_THROW(installer(test::failing({.op = FileOp::read})).readRecord(), fs::filesystem_error);
    EXPECT_EQ(installer(test::failing({.op = FileOp::exists})).installedBuilds(), std::nullopt);
}

TEST_F(InstallerRecordTest, WritingReplacesTheRecordOrLeavesItAsItWas) {
    fs::create_directories(Folders::macOS(home).support);
    const InstallRecord first = {{"p1", {"b1", {"/a"}}}};
    const InstallRecord second = {{"p1", {"b2", {"/a"}}}, {"p2", {"b3", {"/b", "/c"}}}};
    installer().writeRecord(first);
    EXPECT_EQ(installer().readRecord(), first);
    installer().writeRecord(second);
    EXPECT_EQ(installer().readRecord(), second);

    // With the rename failing, the new record cannot take the old one's place, and the second
    // record must still be there whole.
    EXPECT_THROW(installer(test::failing({.op = FileOp::rename})).writeRecord(first), fs::filesystem_error);
    EXPECT_EQ(installer().readRecord(), second);
    // A string that is not UTF-8 cannot be encoded; nothing is written.
    EXPECT_ANY_THROW(installer().writeRecord({{"p", {"\xff", {}}}}));
    EXPECT_EQ(installer().readRecord(), second);
}

TEST_F(InstallerRecordTest, WritingNeverCreatesTheSupportFolder) {
    // Unlike the test before, this one makes no support folder first, so the write has nowhere to
    // go.
    EXPECT_THROW(installer().writeRecord({{"p1", {"b1", {}}}}), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(Folders::macOS(home).support));
}

} // namespace
} // namespace vorlanti
