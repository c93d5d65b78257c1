// Where each platform puts plug-ins and the helper's own files, and the formats it places there.

#include "support/install_fixtures.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace test;

// Each row pairs the folders a factory built with the values expected of them. The loop checks
// those folders first, then what an installer built on them reports. Nothing is applied, so no
// archive has to be served.
TEST(Folders, AndFormatsOfEachPlatform) {
    struct Row {
        const char* what;
        Folders folders;
        // Empty where the platform has no place for Audio Units, as in the Linux rows.
        std::optional<fs::path> components;
        fs::path vst3;
        fs::path support;
        std::vector<Format> formats;
    };
    const fs::path macVst3 = "/Users/ann/Library/Audio/Plug-Ins/VST3";
    const fs::path macComponents = "/Users/ann/Library/Audio/Plug-Ins/Components";
    // A format is the key its archive is listed under, the folder it goes to and the extension of
    // its bundle. The Linux rows share this list because a data home moves only the support
    // folder, never the plug-ins.
    const std::vector<Format> linuxFormats{{"vst3", "/home/ann/.vst3", "vst3"}};
    // On Linux an absolute data home is used, so "/data/ann" gives "/data/ann/Vorlanti". A
    // relative or empty one counts as not set and falls back to ".local/share" under the home
    // folder. On macOS even an absolute one changes nothing.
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
}

// On Linux a plug-in's VST3 bundle goes to ~/.vst3 and its Audio Unit is never fetched; the record keeps
// its usual form in the data folder.
TEST(Folders, OnLinuxOnlyVst3IsFetchedAndPlaced) {
    Home home;
    // No data home is given, so the record must land in ".local/share/Vorlanti" under the
    // temporary root.
    const Folders folders = Folders::linuxDesktop(home.root.path());
    const Installer installer(folders, home.downloads, home.verdict);
    // The Audio Unit archives are served too, so that a fetch of one would succeed and show up
    // among the requests.
    home.downloads->serve("https://cdn.example/echo.au.zip", bundleZip("Tape Echo.component", "b1"));
    home.downloads->serve("https://cdn.example/echo.vst3.zip", bundleZip("Tape Echo.vst3", "b1"));
    home.downloads->serve("https://cdn.example/organ.au.zip", bundleZip("Organ.component", "o1"));
    const Holdings holdings{
        .version = "v1",
        .plugins = {
            held("p1", "b1",
                 {{"au", "https://cdn.example/echo.au.zip"}, {"vst3", "https://cdn.example/echo.vst3.zip"}},
                 "Tape Echo"),
            held("p2", "o1", {{"au", "https://cdn.example/organ.au.zip"}}, "Organ")}};

    const Outcome outcome = installer.apply(holdings);
    // Outcomes carry plug-in names, not builds. The failure of one plug-in does not hold back the
    // other.
    EXPECT_EQ(outcome.changed, std::vector<std::string>{"Tape Echo"});
    // A plug-in with nothing for this platform cannot be placed, and says so each check.
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"Organ"});
    EXPECT_EQ(outcome.reasons, std::vector<std::string>{"Organ: the server listed no files for it"});

    const auto asked = home.downloads->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].url.absoluteString(), "https://cdn.example/echo.vst3.zip");
    const fs::path vst3 = home.root / ".vst3/Tape Echo.vst3";
    EXPECT_EQ(contentOf(vst3 / "Contents/Info.plist"), "<plist>b1</plist>");
    EXPECT_FALSE(fs::exists(home.root / "Library"));
    EXPECT_TRUE(fs::is_regular_file(home.root / ".local/share/Vorlanti/Installed.json"));
    // Only the bundle that was placed is recorded, under the plug-in's id with its build; "p2"
    // gets no entry.
    EXPECT_EQ(installer.readRecord(), (InstallRecord{{"p1", {"b1", {vst3.string()}}}}));
    // Echo's holding still lists an "au" archive, which must not count as missing here. Organ is
    // left out because nothing of it was placed.
    EXPECT_FALSE(installer.anyMissing(Holdings{.version = "v1", .plugins = {holdings.plugins[0]}}));
}

} // namespace
} // namespace vorlanti
