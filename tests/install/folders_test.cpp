// Where each platform puts plug-ins and the helper's own files, and the formats it places there.

#include "support/install_fixtures.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vorlanti {
namespace {

using namespace test;

TEST(Folders, AndFormatsOfEachPlatform) {
    struct Row {
        const char* what;
        Folders folders;
        std::optional<fs::path> components;
        fs::path vst3;
        fs::path support;
        std::vector<Format> formats;
    };
    const fs::path macVst3 = "/Users/ann/Library/Audio/Plug-Ins/VST3";
    const fs::path macComponents = "/Users/ann/Library/Audio/Plug-Ins/Components";
    const std::vector<Format> linuxFormats{
        {"vst3", "/home/ann/.vst3", "vst3", ModuleRule::vst3Linux, false},
        {"lv2", "/home/ann/.lv2", "lv2", ModuleRule::lv2, false},
        {"clap", "/home/ann/.clap/Vorlanti", "clap", ModuleRule::clap, false, Placing::module}};
    const Row rows[] = {
        {"macOS",
         Folders::of(Platform::macOS, "/Users/ann"),
         macComponents,
         macVst3,
         "/Users/ann/Library/Application Support/Vorlanti",
         {{"au", macComponents, "component"}, {"vst3", macVst3, "vst3"}}},
        {"macOS has no data home",
         Folders::of(Platform::macOS, "/Users/ann", fs::path("/data")),
         macComponents,
         macVst3,
         "/Users/ann/Library/Application Support/Vorlanti",
         {{"au", macComponents, "component"}, {"vst3", macVst3, "vst3"}}},
        {"Linux", Folders::of(Platform::linuxDesktop, "/home/ann"), std::nullopt, "/home/ann/.vst3",
         "/home/ann/.local/share/Vorlanti", linuxFormats},
        {"Linux with a data home", Folders::linuxDesktop("/home/ann", fs::path("/data/ann")), std::nullopt,
         "/home/ann/.vst3", "/data/ann/Vorlanti", linuxFormats},
        {"Linux with a relative data home", Folders::linuxDesktop("/home/ann", fs::path("data")),
         std::nullopt, "/home/ann/.vst3", "/home/ann/.local/share/Vorlanti", linuxFormats},
        {"Linux with an empty data home", Folders::linuxDesktop("/home/ann", fs::path()), std::nullopt,
         "/home/ann/.vst3", "/home/ann/.local/share/Vorlanti", linuxFormats},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.folders.components, row.components) << row.what;
        EXPECT_EQ(row.folders.vst3, row.vst3) << row.what;
        EXPECT_EQ(row.folders.support, row.support) << row.what;
        const Installer installer(row.folders, std::make_shared<Downloads>(),
                                  std::make_shared<Verdict>(true));
        EXPECT_EQ(installer.formats(), row.formats) << row.what;
        EXPECT_EQ(installer.recordPath(), row.support / "Installed.json") << row.what;
    }
    // Unless another is named, the folders (and the tests' home) are this platform's.
    EXPECT_EQ(Folders("/home/ann"), Folders::of(thisPlatform(), "/home/ann"));
    EXPECT_EQ(Folders::macOS("/Users/ann"), Folders::of(Platform::macOS, "/Users/ann"));
    EXPECT_EQ(Home().folders.platform, thisPlatform());
}

// On Linux a plug-in's VST3 bundle goes to ~/.vst3 and its LV2 bundle to ~/.lv2; its Audio Unit is never
// fetched, and a plug-in offered only as one is no failure. The record keeps its usual form in the data
// folder.
TEST(Folders, OnLinuxVst3AndLv2AreFetchedAndPlaced) {
    Home home{Platform::macOS};
    const Installer installer = home.linuxInstaller();
    home.downloads->serve("https://cdn.example/echo.au.zip", bundleZip("Tape Echo.component", "b1"));
    home.downloads->serve("https://cdn.example/echo.vst3.zip", zipOf(linuxVst3("Tape Echo.vst3", "b1")));
    home.downloads->serve("https://cdn.example/echo.lv2.zip", zipOf(linuxLv2("Tape Echo.lv2", "b1")));
    home.downloads->serve("https://cdn.example/organ.au.zip", bundleZip("Organ.component", "o1"));
    const Holdings holdings{
        .version = "v1",
        .plugins = {held("p1", "b1",
                         {{"au", "https://cdn.example/echo.au.zip"},
                          {"vst3", "https://cdn.example/echo.vst3.zip"},
                          {"lv2", "https://cdn.example/echo.lv2.zip"}},
                         "Tape Echo"),
                    held("p2", "o1", {{"au", "https://cdn.example/organ.au.zip"}}, "Organ")}};

    EXPECT_EQ(installer.apply(holdings), (Outcome{.changed = {"Tape Echo"},
                                                  .placed = {"b1"},
                                                  .unavailable = {"Organ"},
                                                  .unavailableBuilds = {"o1"}}));
    const auto asked = home.downloads->asked();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].url.absoluteString(), "https://cdn.example/echo.vst3.zip");
    EXPECT_EQ(asked[1].url.absoluteString(), "https://cdn.example/echo.lv2.zip");
    const fs::path vst3 = home.root / ".vst3/Tape Echo.vst3";
    const fs::path lv2 = home.root / ".lv2/Tape Echo.lv2";
    EXPECT_EQ(contentOf(vst3 / "Contents/x86_64-linux/Tape Echo.so"), x86Module("b1"));
    EXPECT_EQ(contentOf(lv2 / "Tape Echo_dsp.so"), x86Module("b1"));
    EXPECT_FALSE(fs::exists(home.root / "Library"));
    EXPECT_TRUE(fs::is_regular_file(home.root / ".local/share/Vorlanti/Installed.json"));
    EXPECT_EQ(installer.readRecord(), (InstallRecord{{"p1", {"b1", {vst3.string(), lv2.string()}}}}));
    // Nothing of Organ can be missing here, so it never asks for a full fetch.
    EXPECT_FALSE(installer.anyMissing(holdings));
}

// A bundle a host here could not load is refused before anything changes: the plug-in fails, saying why, and
// the plug-in folders and the record keep what they had.
TEST(Folders, OnLinuxABundleNotMadeForThisComputerIsNotPlaced) {
    struct Case {
        const char* what;
        std::string format;
        std::vector<ZipEntry> bundle;
        std::string reason;
    };
    auto withModule = [](std::vector<ZipEntry> entries, std::string data) {
        entries.front().data = std::move(data);
        return entries;
    };
    const auto unfit = [](const std::string& detail) {
        return "Foo: it is not made for this computer (" + detail + ")";
    };
    const std::vector<Case> cases = {
        {"a macOS build", "vst3", bundle("Foo.vst3", "b2"), unfit("Contents/x86_64-linux/Foo.so is missing")},
        {"another machine", "vst3", withModule(linuxVst3("Foo.vst3", "b2"), elfModule(aarch64)),
         unfit("Contents/x86_64-linux/Foo.so is made for another kind of processor")},
        {"an LV2 manifest naming a missing module",
         "lv2",
         {linuxLv2("Foo.lv2", "b2").front(), ZipEntry{.name = "Foo.lv2/other.so", .data = x86Module()}},
         unfit("Foo_dsp.so is missing")},
        {"a CLAP module for another machine", "clap",
         withModule(linuxClap("Foo.clap", "b2"), sharedObject(aarch64, 2, {{"clap_entry"}})),
         unfit("Contents/x86_64-linux/Foo.clap is made for another kind of processor")},
        {"a shared object that is no CLAP plug-in", "clap",
         withModule(linuxClap("Foo.clap", "b2"), x86Module()),
         "Foo: it is not a CLAP plug-in (Contents/x86_64-linux/Foo.clap exports nothing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home{Platform::macOS};
        const Installer installer = home.linuxInstaller();
        home.downloads->serve("https://cdn.example/foo-b1.zip", zipOf(linuxVst3("Foo.vst3", "b1")));
        ASSERT_EQ(
            installer.apply({.plugins = {held("foo", "b1", {{"vst3", "https://cdn.example/foo-b1.zip"}})}})
                .placed,
            std::vector<std::string>{"b1"});
        const InstallRecord record = installer.readRecord();
        Snapshot before = snapshot(home.root.path());
        before.erase(".local/share/Vorlanti/Staging");

        home.downloads->serve("https://cdn.example/foo-b2.zip", zipOf(c.bundle));
        const Outcome outcome = installer.apply(
            {.plugins = {held("foo", "b2", {{c.format, "https://cdn.example/foo-b2.zip"}}, "Foo")}});
        EXPECT_EQ(outcome, (Outcome{.failed = {"Foo"}, .reasons = {c.reason}}));
        EXPECT_EQ(installer.readRecord(), record);
        Snapshot after = snapshot(home.root.path());
        after.erase(".local/share/Vorlanti/Staging");
        EXPECT_EQ(after, before);
    }
}

// A name someone else's bundle has: on macOS the plug-in goes in as "Foo 2"; on Linux a host finds the module
// by the folder's name, so the plug-in fails and says which folder to clear. Their copy is left alone.
TEST(Folders, ATakenNameOnEachLayout) {
    struct Case {
        const char* what;
        bool linux_;
        std::string format;
        std::vector<ZipEntry> bundle;
        fs::path taken;
        std::optional<fs::path> placed; // else refused
    };
    const std::vector<Case> cases = {
        {"macOS VST3", false, "vst3", bundle("Foo.vst3", "b1"), "Library/Audio/Plug-Ins/VST3/Foo.vst3",
         "Library/Audio/Plug-Ins/VST3/Foo 2.vst3"},
        {"Linux VST3", true, "vst3", linuxVst3("Foo.vst3", "b1"), ".vst3/Foo.vst3", std::nullopt},
        {"Linux LV2", true, "lv2", linuxLv2("Foo.lv2", "b1"), ".lv2/Foo.lv2", std::nullopt},
        // A renamed CLAP file would load, and hosts would list the plug-in twice.
        {"Linux CLAP", true, "clap", linuxClap("Foo.clap", "b1"), ".clap/Vorlanti/Foo.clap", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Home home{Platform::macOS};
        const Installer installer = c.linux_ ? home.linuxInstaller() : home.installer();
        home.foreign(home.root / c.taken);
        const Snapshot theirs = snapshot(home.root / c.taken);
        home.downloads->serve("https://cdn.example/foo.zip", zipOf(c.bundle));

        const Outcome outcome = installer.apply(
            {.plugins = {held("foo", "b1", {{c.format, "https://cdn.example/foo.zip"}}, "Foo")}});
        EXPECT_EQ(snapshot(home.root / c.taken), theirs);
        if (c.placed) {
            EXPECT_EQ(outcome, (Outcome{.changed = {"Foo"}, .placed = {"b1"}}));
            EXPECT_TRUE(fs::is_directory(home.root / *c.placed / "Contents"));
        } else {
            const fs::path target = home.root / c.taken;
            EXPECT_EQ(outcome, (Outcome{.failed = {"Foo"},
                                        .reasons = {"Foo: " + target.string() +
                                                    " is taken by another copy; move that copy out of " +
                                                    target.parent_path().string() +
                                                    " so that this one can be installed"}}));
            EXPECT_EQ(fs::exists(installer.recordPath()) ? installer.readRecord() : InstallRecord{},
                      InstallRecord{});
            EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
                      1);
        }
    }
}

// A CLAP plug-in is placed as its module alone, one file where hosts look; the bundle's signature files wait
// in the support folder as the proof of where the file came from. Updating moves the earlier file aside and
// the new one in, never writing over it, so a host that has the earlier one loaded keeps it; withdrawing
// takes file and proof away. The record names the file only.
TEST(Folders, OnLinuxAClapModuleIsPlacedAsOneFileAndItsProofKeptApart) {
    Home home;
    const Installer installer = home.linuxInstaller();
    const fs::path file = home.root / ".clap/Vorlanti/Foo.clap";
    const fs::path proof = home.root / ".local/share/Vorlanti/Origins/Foo.clap";
    const auto holding = [&](const std::string& build) {
        home.downloads->serve("https://cdn.example/foo-" + build + ".zip",
                              zipOf(linuxClap("Foo.clap", build)));
        return Holdings{
            .plugins = {held("foo", build, {{"clap", "https://cdn.example/foo-" + build + ".zip"}}, "Foo")}};
    };
    const auto placed = [&](const std::string& build) {
        EXPECT_EQ(
            snapshot(home.root / ".clap"),
            (Snapshot{{"Vorlanti", "493 folder"}, {"Vorlanti/Foo.clap", "493 file " + clapModule(build)}}));
        EXPECT_EQ(snapshot(proof), (Snapshot{{"CodeResources", "420 file resources " + build},
                                             {"CodeSignature", "420 file signature " + build}}));
        EXPECT_EQ(installer.readRecord(), (InstallRecord{{"foo", {build, {file.string()}}}}));
        EXPECT_TRUE(home.stagingEntries().empty());
    };

    const Holdings first = holding("b1");
    EXPECT_EQ(installer.apply(first), (Outcome{.changed = {"Foo"}, .placed = {"b1"}}));
    placed("b1");
    // Whole and ours: nothing is missing, and it is not fetched again.
    EXPECT_FALSE(installer.anyMissing(first));
    EXPECT_EQ(installer.apply(first), Outcome{});
    EXPECT_EQ(home.downloads->asked().size(), 1u);
    // Without its proof the file is not known to be ours: both questions say so, and it is placed again.
    fs::remove(proof / "CodeSignature");
    EXPECT_TRUE(installer.anyMissing(first));
    EXPECT_EQ(installer.apply(first), (Outcome{.changed = {"Foo"}, .placed = {"b1"}}));
    placed("b1");

    // The earlier file, as a host that loaded it holds it, is left whole by the update.
    const int loaded = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(loaded, 0);
    EXPECT_EQ(installer.apply(holding("b2")), (Outcome{.changed = {"Foo"}, .placed = {"b2"}}));
    placed("b2");
    std::string earlier(clapModule("b1").size() + 8, '\0');
    earlier.resize(static_cast<std::size_t>(::pread(loaded, earlier.data(), earlier.size(), 0)));
    ::close(loaded);
    EXPECT_EQ(earlier, clapModule("b1"));

    const Outcome withdrawn =
        installer.apply({.withdrawn = {WithdrawnBuild{.pluginId = "foo", .buildId = "b2", .reason = "r"}}});
    EXPECT_EQ(withdrawn.withdrawn.size(), 1u);
    EXPECT_EQ(snapshot(home.root / ".clap"), (Snapshot{{"Vorlanti", "493 folder"}}));
    EXPECT_FALSE(fs::exists(proof));
    EXPECT_EQ(installer.readRecord(), InstallRecord{});
}

// Whichever single file operation of a CLAP update fails, the module and its proof of origin stay together:
// both of the earlier build, as the record says, or (a failure after the record was saved) both of the new.
TEST(Folders, OnLinuxAClapUpdateUnderAnySingleFailureKeepsTheFileAndItsProofTogether) {
    const auto update = [](int failing, int& calls) {
        Home home;
        home.downloads->serve("https://cdn.example/b1.zip", zipOf(linuxClap("Foo.clap", "b1")));
        home.downloads->serve("https://cdn.example/b2.zip", zipOf(linuxClap("Foo.clap", "b2")));
        const auto holding = [](const std::string& build) {
            return Holdings{
                .plugins = {held("foo", build, {{"clap", "https://cdn.example/" + build + ".zip"}})}};
        };
        EXPECT_EQ(home.linuxInstaller().apply(holding("b1")).placed, std::vector<std::string>{"b1"});
        auto count = std::make_shared<std::atomic<int>>(0);
        const FileSystem files([count, failing](FileOp, const fs::path&) -> std::error_code {
            return ++*count == failing ? std::make_error_code(std::errc::io_error) : std::error_code();
        });
        const Installer installer(Folders::linuxDesktop(home.root.path()), home.downloads, home.verdict,
                                  files, processorNamed("x86_64"));
        const Outcome outcome = installer.apply(holding("b2"));
        calls = *count;

        const std::string build = home.linuxInstaller().readRecord().at("foo").buildId;
        EXPECT_EQ(build, outcome.failed.empty() ? "b2" : "b1") << ::testing::PrintToString(outcome.reasons);
        const fs::path proof = home.root / ".local/share/Vorlanti/Origins/Foo.clap";
        EXPECT_EQ(contentOf(home.root / ".clap/Vorlanti/Foo.clap"), clapModule(build));
        EXPECT_EQ(contentOf(proof / "CodeResources"), "resources " + build);
        EXPECT_EQ(contentOf(proof / "CodeSignature"), "signature " + build);
        EXPECT_EQ(snapshot(home.root / ".clap").size(), 2u);
    };
    int calls = 0;
    update(0, calls);
    ASSERT_GT(calls, 20);
    for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        int ignored = 0;
        update(n, ignored);
    }
}

// A build placed before CLAP was placed here lacks its CLAP module, though everything on record is in place:
// it counts as missing, so the module arrives without waiting for a new build, and then it is in place.
TEST(Folders, OnLinuxABuildPlacedWithoutItsClapModuleGetsIt) {
    Home home;
    const Installer installer = home.linuxInstaller();
    home.downloads->serve("https://cdn.example/foo.vst3.zip", zipOf(linuxVst3("Foo.vst3", "b1")));
    home.downloads->serve("https://cdn.example/foo.clap.zip", zipOf(linuxClap("Foo.clap", "b1")));
    ASSERT_EQ(
        installer.apply({.plugins = {held("foo", "b1", {{"vst3", "https://cdn.example/foo.vst3.zip"}})}})
            .placed,
        std::vector<std::string>{"b1"});

    const Holdings holdings{.plugins = {held("foo", "b1",
                                             {{"vst3", "https://cdn.example/foo.vst3.zip"},
                                              {"clap", "https://cdn.example/foo.clap.zip"}},
                                             "Foo")}};
    EXPECT_TRUE(installer.anyMissing(holdings));
    EXPECT_EQ(installer.apply(holdings), (Outcome{.changed = {"Foo"}, .placed = {"b1"}}));
    EXPECT_EQ(installer.readRecord(),
              (InstallRecord{{"foo",
                              {"b1",
                               {(home.root / ".vst3/Foo.vst3").string(),
                                (home.root / ".clap/Vorlanti/Foo.clap").string()}}}}));
    EXPECT_FALSE(installer.anyMissing(holdings));
}

} // namespace
} // namespace vorlanti
