// Where each platform puts plug-ins and the helper's own files, and the formats it places there.

#include "support/install_fixtures.h"

#include <gtest/gtest.h>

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
    const std::vector<Format> linuxFormats{{"vst3", "/home/ann/.vst3", "vst3", ModuleRule::vst3Linux, false},
                                           {"lv2", "/home/ann/.lv2", "lv2", ModuleRule::lv2, false}};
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
        std::string detail;
    };
    auto withModule = [](std::vector<ZipEntry> entries, std::string data) {
        entries.front().data = std::move(data);
        return entries;
    };
    const std::vector<Case> cases = {
        {"a macOS build", "vst3", bundle("Foo.vst3", "b2"), "Contents/x86_64-linux/Foo.so is missing"},
        {"another machine", "vst3", withModule(linuxVst3("Foo.vst3", "b2"), elfModule(aarch64)),
         "Contents/x86_64-linux/Foo.so is made for another kind of processor"},
        {"an LV2 manifest naming a missing module",
         "lv2",
         {linuxLv2("Foo.lv2", "b2").front(), ZipEntry{.name = "Foo.lv2/other.so", .data = x86Module()}},
         "Foo_dsp.so is missing"},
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
        EXPECT_EQ(outcome,
                  (Outcome{.failed = {"Foo"},
                           .reasons = {"Foo: it is not made for this computer (" + c.detail + ")"}}));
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

} // namespace
} // namespace vorlanti
