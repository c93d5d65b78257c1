/*
 * These tests run an Installer over a temporary Home and compare what it reports with what it
 * leaves on disk. Most of them serve zip bodies by address, pass Holdings to apply, then check the
 * Outcome, the install record, the plug-in folders and the staging folder. The record ties the
 * runs together: a later apply reads it to tell this installer's bundles from foreign ones, to
 * find what is missing and to retry what failed. Failures are brought about by a hook on the file
 * operations, which can refuse a chosen call or change the disk just before it happens.
 */
#include "install/installer.h"
#include "support/install_fixtures.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace vorlanti {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Even with nothing held, apply clears the staging folder. ABANDONED goes because it has no "old"
// folder with an earlier bundle in it. No record is written when there is nothing to record, so
// its file stays absent.
TEST(Apply, NothingHeldAndNoRecordGivesAnEmptyOutcomeAndTidiesStaging) {
    Home home{Platform::macOS};
    fs::create_directories(home.folders.support / "Staging/ABANDONED/au");
    EXPECT_EQ(home.installer().apply(Holdings{.version = "v"}), Outcome{});
    EXPECT_TRUE(home.stagingEntries().empty());
    EXPECT_FALSE(fs::exists(home.installer().recordPath()));
}

TEST(Apply, PlacesEveryFormatRecordsItAndLeavesWhatIsInPlace) {
    Home home{Platform::macOS};
    home.downloads->serve("https://cdn.example/echo.au.zip", bundleZip("Tape Echo.component", "b1"));
    home.downloads->serve("https://cdn.example/echo.vst3.zip", bundleZip("Tape Echo.vst3", "b1"));
    // The aax address is not served on purpose. That format is placed nowhere here, so it must be
    // skipped without a request and without counting as a failure, as long as the other formats
    // can be placed.
    Holdings holdings{.version = "v1",
                      .plugins = {held("p1", "b1",
                                       {{"au", "https://cdn.example/echo.au.zip"},
                                        {"vst3", "https://cdn.example/echo.vst3.zip"},
                                        {"aax", "https://cdn.example/echo.aax.zip"}},
                                       "Tape Echo")}};
    const Installer installer = home.installer();
    EXPECT_EQ(installer.apply(holdings), (Outcome{.changed = {"Tape Echo"}, .placed = {"b1"}}));

    const fs::path au = home.component("Tape Echo.component");
    const fs::path vst3 = home.vst3("Tape Echo.vst3");
    EXPECT_EQ(contentOf(au / "Contents/Info.plist"), "<plist>b1</plist>");
    // The mask with perms::all keeps the nine permission bits and drops the rest, so the module
    // must end as rwxr-xr-x. A module unpacked without its execute bits would fail here although
    // its content is right.
    EXPECT_EQ(fs::status(au / "Contents/MacOS/Tape Echo").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(contentOf(vst3 / "Contents/Info.plist"), "<plist>b1</plist>");
    // The bundles are compared as a list, so their order counts too: the Audio Unit first, then
    // the VST3.
    EXPECT_EQ(home.record(), (InstallRecord{{"p1", {"b1", {au.string(), vst3.string()}}}}));
    EXPECT_TRUE(home.stagingEntries().empty());
    EXPECT_FALSE(installer.anyMissing(holdings));

    // Downloads go out plainly: a GET with no credential or other header and the 60-second idle limit.
    auto asked = home.downloads->asked();
    // The count is asserted, not just expected, because the next lines index into the list.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], (Request{.url = url("https://cdn.example/echo.au.zip")}));
    EXPECT_EQ(asked[1].url.absoluteString(), "https://cdn.example/echo.vst3.zip");

    // In place: nothing is fetched again.
    EXPECT_EQ(installer.apply(holdings), Outcome{});
    EXPECT_EQ(home.downloads->asked().size(), 2u);

    // A bundle deleted by hand is missed, and put back.
    fs::remove_all(vst3);
    // The record still lists both bundles, so what is missed shows only by looking at the disk.
    // One bundle gone out of two is enough to make apply place the build again, and the outcome
    // names the plug-in and the build once.
    EXPECT_TRUE(installer.anyMissing(holdings));
    EXPECT_EQ(installer.apply(holdings), (Outcome{.changed = {"Tape Echo"}, .placed = {"b1"}}));
    EXPECT_TRUE(fs::exists(vst3));
    EXPECT_FALSE(installer.anyMissing(holdings));
    // With a readable record and nothing held, nothing can be missing. An unreadable record gives
    // the opposite answer for the same empty holdings, as the next test checks.
    EXPECT_FALSE(installer.anyMissing(Holdings{}));
}

// The record is what tells the installer which bundles are its own. When it cannot be read, apply
// must not place, withdraw or tidy anything, since each of those could then hit a bundle it knows
// nothing about.
TEST(Apply, AnUnreadableRecordStopsEverything) {
    Home home{Platform::macOS};
    fs::create_directories(home.folders.support / "Staging/LEFT");
    std::ofstream(home.installer().recordPath()) << "not json";
    Holdings holdings{.plugins = {held("p1", "b1", {{"au", "https://cdn.example/a.zip"}}, "Echo"),
                                  held("p2", "b2", {{"au", "https://cdn.example/b.zip"}})},
                      .withdrawn = {WithdrawnBuild{.pluginId = "p3", .buildId = "b3", .reason = "r"}}};

    Outcome outcome = home.installer().apply(holdings);
    // Each held plug-in counts as failed, and p2, which is held without a name, appears as "A
    // plugin". The cause is shared, so it is given once and not per plug-in. The withdrawal of p3
    // is neither carried out nor listed as failed.
    EXPECT_EQ(outcome.failed, (std::vector<std::string>{"Echo", "A plugin"}));
    ASSERT_EQ(outcome.reasons.size(), 1u);
    EXPECT_EQ(outcome.reasons[0],
              "the list of installed plugins in " + home.installer().recordPath().string() +
                  " could not be read (the install record could not be read: the file is not "
                  "valid JSON)");
    EXPECT_TRUE(outcome.changed.empty() && outcome.placed.empty() && outcome.withdrawn.empty());
    EXPECT_TRUE(home.downloads->asked().empty());
    // LEFT has no "old" folder, so an ordinary apply would have removed it. That it is still there
    // shows that apply stopped before tidying.
    EXPECT_EQ(home.stagingEntries().size(), 1u); // not even tidied
    EXPECT_TRUE(home.installer().anyMissing(holdings));
    // An unreadable record counts as something missing even when nothing is held, so a caller that
    // asks anyMissing first still goes on to apply and gets the reason.
    EXPECT_TRUE(home.installer().anyMissing(Holdings{}));
}

// A withdrawal applies only when both the plug-in and the build match the record. Here bar is
// recorded with b7 while b6 is withdrawn, nobody is not recorded at all, and only foo with b1
// matches. The two others are passed over without a failure or a mention in the outcome.
TEST(Apply, RemovesWithdrawnBuildsOfThisComputerOnly) {
    Home home{Platform::macOS};
    const fs::path foo = home.vst3("Foo.vst3");
    const fs::path bar = home.component("Bar.component");
    home.foreign(foo);
    home.foreign(bar);
    fs::create_directories(home.folders.support);
    // Gone.component is recorded for foo but is not on disk. A recorded bundle that has already
    // vanished must not make the withdrawal fail, and the whole entry for foo still leaves the
    // record.
    home.installer().writeRecord({
        {"foo", {"b1", {foo.string(), home.component("Gone.component").string()}}},
        {"bar", {"b7", {bar.string()}}},
    });

    Holdings holdings{.withdrawn = {
                          WithdrawnBuild{.pluginId = "bar", .buildId = "b6", .reason = "older build"},
                          WithdrawnBuild{.pluginId = "nobody", .buildId = "b1", .reason = "not here"},
                          WithdrawnBuild{.pluginId = "foo", .buildId = "b1", .reason = "It crashed."},
                      }};
    Outcome outcome = home.installer().apply(holdings);

    // The withdrawal was passed in without a name, and the outcome returns it with one filled in.
    // Foo.vst3 comes first in the recorded list, so the name becomes "Foo".
    WithdrawnBuild named = holdings.withdrawn[2];
    named.name = "Foo"; // from the first recorded bundle, without its extension
    EXPECT_EQ(outcome, (Outcome{.withdrawn = {named}}));
    EXPECT_FALSE(fs::exists(foo));
    EXPECT_TRUE(fs::exists(bar));
    EXPECT_EQ(home.record(), (InstallRecord{{"bar", {"b7", {bar.string()}}}}));
}

// The record entry is the only thing that lets a later apply find the bundle again. If it were
// dropped when the removal fails, the withdrawn bundle would stay in the plug-in folder as a
// foreign one and would not be tried again.
TEST(Apply, AWithdrawalThatCannotBeRemovedStaysOnRecord) {
    Home home{Platform::macOS};
    const fs::path foo = home.vst3("Foo.vst3");
    home.foreign(foo);
    fs::create_directories(home.folders.support);
    const InstallRecord record{{"foo", {"b1", {foo.string()}}}};
    home.installer().writeRecord(record);

    const Holdings holdings{.withdrawn = {WithdrawnBuild{.pluginId = "foo", .buildId = "b1", .reason = "r"}}};
    // The bundle cannot be moved out of the plug-in folder (the first rename writes the withdrawal's journal,
    // the second is the move).
    Outcome outcome =
        home.installer(test::failing({FileOp::rename, std::errc::permission_denied, std::nullopt, 2}))
            .apply(holdings);
    EXPECT_EQ(outcome.failed, std::vector<std::string>{"Foo"});
    ASSERT_EQ(outcome.reasons.size(), 1u);
    EXPECT_TRUE(outcome.reasons[0].starts_with("Foo was withdrawn but could not be removed: "))
        << outcome.reasons[0];
    EXPECT_TRUE(outcome.withdrawn.empty());
    EXPECT_EQ(home.record(), record);
    EXPECT_EQ(contentOf(foo / "Contents/foreign"), "not ours");
    // The bundle did not leave its folder, so staging holds nothing worth keeping and is cleared
    // even though the withdrawal failed.
    EXPECT_TRUE(home.stagingEntries().empty());

    // The next check tries again, and succeeds.
    EXPECT_EQ(home.installer().apply(holdings).withdrawn.size(), 1u);
    EXPECT_FALSE(fs::exists(foo));
    EXPECT_EQ(home.record(), InstallRecord{});
}

TEST(Apply, ABuildWithdrawnAndHeldAgainIsReplaced) {
    Home home{Platform::macOS};
    home.downloads->serve("https://cdn.example/v1.zip", bundleZip("Foo.component", "b1"));
    home.downloads->serve("https://cdn.example/v2.zip", bundleZip("Foo.component", "b2"));
    const Installer installer = home.installer();
    installer.apply(Holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/v1.zip"}}, "Foo")}});

    // The same plug-in is in both lists: b1 withdrawn and b2 held. One apply must report both, the
    // withdrawal and the placing. The new build ends at Foo.component and not at a numbered name,
    // so the old bundle does not block its own successor.
    Outcome outcome = installer.apply(Holdings{
        .plugins = {held("foo", "b2", {{"au", "https://cdn.example/v2.zip"}}, "Foo")},
        .withdrawn = {WithdrawnBuild{.pluginId = "foo", .name = "Foo", .buildId = "b1", .reason = "bad"}}});
    EXPECT_EQ(outcome.withdrawn.size(), 1u);
    EXPECT_EQ(outcome.changed, std::vector<std::string>{"Foo"});
    EXPECT_EQ(outcome.placed, std::vector<std::string>{"b2"});
    EXPECT_EQ(contentOf(home.component("Foo.component/Contents/Info.plist")), "<plist>b2</plist>");
    EXPECT_EQ(home.record(), (InstallRecord{{"foo", {"b2", {home.component("Foo.component").string()}}}}));
}

TEST(Apply, OnePluginFailingDoesNotStopTheNext) {
    Home home{Platform::macOS};
    home.downloads->serve("https://cdn.example/b.zip", bundleZip("Bee.component", "b2"));
    // Nothing is served for missing.zip, and the test's downloads answer such an address with
    // status 404. The failure belongs to "Ay" alone: "Bee" comes after it and is still placed.
    Outcome outcome = home.installer().apply(
        Holdings{.plugins = {held("a", "b1", {{"au", "https://cdn.example/missing.zip"}}, "Ay"),
                             held("b", "b2", {{"au", "https://cdn.example/b.zip"}}, "Bee")}});
    EXPECT_EQ(outcome, (Outcome{.changed = {"Bee"},
                                .failed = {"Ay"},
                                .reasons = {"Ay: its download failed with HTTP status 404"},
                                .placed = {"b2"}}));
    // Only "b" is on record. A plug-in that failed gets no entry, so the next check still sees it
    // as missing.
    EXPECT_EQ(home.record().size(), 1u);
}

// Every refused download ends before the plug-in folders change, and leaves no staging folder behind.
TEST(Place, RefusedDownloadsNeverTouchThePluginFolders) {
    // One row is one plug-in "Foo" offered in one or more formats, with the single reason expected
    // for refusing it.
    struct Case {
        std::string name;
        std::map<std::string, std::string> downloads; // format to served body; "-" is served as 503
        // The answer the test's signature check gives. With false, even a well-formed bundle must
        // be refused.
        bool ours;
        std::string reason;
    };
    // A download must hold exactly one bundle of its own format at the top level, so a nested
    // bundle, two bundles and a bundle of another format all end as "held no plugin". The row with
    // a good au and a bad vst3 shows that a build goes in whole or not at all: the au alone must
    // not be placed. A build with no addresses is a failure, unlike one offered only in formats
    // that have no folder here.
    const std::vector<Case> cases = {
        {"a server error", {{"au", "-"}}, true, "Foo: its download failed with HTTP status 503"},
        {"not a zip", {{"au", "this is not a zip archive"}}, true, "Foo: its download could not be unpacked"},
        {"no bundle",
         {{"au", zipOf({{.name = "readme.txt", .data = "hi"}})}},
         true,
         "Foo: its au download held no plugin"},
        {"a bundle nested in a folder",
         {{"au", zipOf(bundle("Nested/Foo.component", "b"))}},
         true,
         "Foo: its au download held no plugin"},
        {"two bundles",
         {{"au",
           [] {
               // zipOf takes one list of entries, so the second bundle's entries are appended to
               // the first's. Both bundles then lie side by side at the top of the same archive,
               // and neither may be picked over the other.
               auto entries = bundle("Foo.component", "1");
               auto more = bundle("Bar.component", "2");
               entries.insert(entries.end(), more.begin(), more.end());
               return zipOf(entries);
           }()}},
         true,
         "Foo: its au download held no plugin"},
        {"the wrong kind",
         {{"vst3", bundleZip("Foo.component", "b")}},
         true,
         "Foo: its vst3 download held no plugin"},
        {"a name reaching outside",
         {{"au", zipOf({{.name = "../Foo.component/x", .data = "x"}})}},
         true,
         "Foo: its download holds an entry that could reach outside the folder it is unpacked into"},
        {"someone else's signature",
         {{"au", bundleZip("Foo.component", "b")}},
         false,
         "Foo: it is not signed by Vorlanti"},
        {"a good au but a bad vst3",
         {{"au", bundleZip("Foo.component", "b")}, {"vst3", "junk"}},
         true,
         "Foo: its download could not be unpacked"},
        {"no downloads at all", {}, true, "Foo: the server listed no files for it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home{Platform::macOS};
        home.verdict = std::make_shared<Verdict>(c.ours);
        // A bundle that is already there gives the snapshot something to lose. Over empty folders,
        // a removal by mistake could not show.
        home.foreign(home.component("Other.component"));
        const Snapshot before = home.pluginFolders();

        std::map<std::string, std::string> addresses;
        for (const auto& [format, body] : c.downloads) {
            std::string address = "https://cdn.example/foo." + format + ".zip";
            home.downloads->serve(address, body == "-" ? "" : body, body == "-" ? 503 : 200);
            addresses[format] = address;
        }
        Outcome outcome = home.installer().apply(Holdings{.plugins = {held("foo", "b", addresses, "Foo")}});
        EXPECT_EQ(outcome, (Outcome{.failed = {"Foo"}, .reasons = {c.reason}}));
        // The snapshots cover the plug-in folders as a whole, so a leftover of Foo fails here just
        // as a change to Other.component would.
        EXPECT_EQ(home.pluginFolders(), before);
        EXPECT_TRUE(home.stagingEntries().empty());
        EXPECT_FALSE(fs::exists(home.installer().recordPath()));
    }

    // Offered only in a format placed nowhere here: nothing is fetched, and it is no failure.
    Home home{Platform::macOS};
    // The outcome keeps this apart from failed: the name goes to unavailable and the build to
    // unavailableBuilds, with no reason given.
    EXPECT_EQ(home.installer().apply(Holdings{
                  .plugins = {held("foo", "b", {{"aax", "https://cdn.example/foo.aax.zip"}}, "Foo")}}),
              (Outcome{.unavailable = {"Foo"}, .unavailableBuilds = {"b"}}));
    EXPECT_TRUE(home.downloads->asked().empty());
}

TEST(Place, NeverTakesANameThatIsForeignOrRecordedForAnotherPlugin) {
    Home home{Platform::macOS};
    home.downloads->serve("https://cdn.example/foo.zip", bundleZip("Foo.component", "new"));
    home.foreign(home.component("Foo.component"));                                // nobody's bundle
    // fs::exists follows links and would call this name free. The search for a name has to look at
    // the link itself, or the bundle would be put over it.
    fs::create_symlink("/nonexistent/target", home.component("Foo 2.component")); // a dangling link
    fs::create_directories(home.folders.support);
    // A name on record for another plug-in stays reserved while its bundle is gone. Otherwise two
    // plug-ins would claim one path, and updating or withdrawing one would remove the other's
    // bundle.
    home.installer().writeRecord(
        {{"other", {"o1", {home.component("Foo 3.component").string()}}}}); // not on disk
    const Snapshot before = home.pluginFolders();

    Outcome outcome = home.installer().apply(
        Holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/foo.zip"}})}});
    EXPECT_EQ(outcome.placed, std::vector<std::string>{"b1"});
    // The candidates are tried in order: Foo.component is foreign, "Foo 2" is a link, "Foo 3" is
    // recorded for another plug-in, so "Foo 4" is the first free name.
    const fs::path target = home.component("Foo 4.component");
    EXPECT_EQ(contentOf(target / "Contents/Info.plist"), "<plist>new</plist>");
    EXPECT_EQ(home.record().at("foo"), (Installed{"b1", {target.string()}}));

    Snapshot after = home.pluginFolders();
    // The loop runs over the earlier items only, since the new bundle is expected to add paths. An
    // item that has vanished gets an empty description from operator[] and so fails the comparison
    // as well.
    for (const auto& [path, description] : before) {
        EXPECT_EQ(after[path], description) << path; // nothing that was there changed
    }
}

// A path recorded for this same plug-in does not count as taken. If it did, each update would move
// on to the next number and b2 would land in "Foo 3.component", next to an earlier build that
// hosts would still load.
TEST(Place, AnUpdateTakesThePlaceOfThisPluginsEarlierBundle) {
    Home home{Platform::macOS};
    const Installer installer = home.installer();
    // The earlier build went to Foo 2.component because Foo.component was someone else's.
    home.foreign(home.component("Foo.component"));
    home.downloads->serve("https://cdn.example/1.zip", bundleZip("Foo.component", "b1"));
    installer.apply(Holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/1.zip"}})}});
    ASSERT_EQ(home.record().at("foo").bundles,
              std::vector<std::string>{home.component("Foo 2.component").string()});

    home.downloads->serve("https://cdn.example/2.zip", bundleZip("Foo.component", "b2"));
    installer.apply(Holdings{.plugins = {held("foo", "b2", {{"au", "https://cdn.example/2.zip"}})}});
    EXPECT_EQ(contentOf(home.component("Foo 2.component/Contents/Info.plist")), "<plist>b2</plist>");
    // Foo.component is still foreign at the second apply, so the update must not go back to the
    // plain name either.
    EXPECT_EQ(contentOf(home.component("Foo.component/Contents/foreign")), "not ours");
    EXPECT_FALSE(fs::exists(home.component("Foo 3.component")));
    EXPECT_EQ(home.record().at("foo"), (Installed{"b2", {home.component("Foo 2.component").string()}}));
    EXPECT_TRUE(home.stagingEntries().empty()); // the earlier bundle went with the staging folder
}

// Build 2 comes only as a VST3. The VST3 folder receives Foo Pro.vst3, so Foo.vst3 leaves it. The
// Audio Unit folder receives nothing, and its b1 bundle stays, so the user does not lose a format
// that has no successor.
TEST(Place, StaleBundlesLeaveOnlyFromFoldersThatReceiveANewOne) {
    Home home{Platform::macOS};
    const Installer installer = home.installer();
    home.downloads->serve("https://cdn.example/au1.zip", bundleZip("Foo.component", "b1"));
    home.downloads->serve("https://cdn.example/vst1.zip", bundleZip("Foo.vst3", "b1"));
    installer.apply(Holdings{.plugins = {held("foo", "b1",
                                              {{"au", "https://cdn.example/au1.zip"},
                                               {"vst3", "https://cdn.example/vst1.zip"}})}});

    // Build 2 renames the VST3 bundle and has no Audio Unit.
    home.downloads->serve("https://cdn.example/vst2.zip", bundleZip("Foo Pro.vst3", "b2"));
    Outcome outcome =
        installer.apply(Holdings{.plugins = {held("foo", "b2", {{"vst3", "https://cdn.example/vst2.zip"}})}});
    EXPECT_EQ(outcome.placed, std::vector<std::string>{"b2"});
    EXPECT_FALSE(fs::exists(home.vst3("Foo.vst3")));
    EXPECT_EQ(contentOf(home.vst3("Foo Pro.vst3/Contents/Info.plist")), "<plist>b2</plist>");
    EXPECT_EQ(contentOf(home.component("Foo.component/Contents/Info.plist")), "<plist>b1</plist>");
    // The entry carries the new build id but still lists the Audio Unit of b1, after the new
    // bundle. A recorded path therefore does not prove that the bundle there is of the recorded
    // build. Dropping it from the list would turn it into a foreign bundle that no later update
    // could replace.
    EXPECT_EQ(
        home.record().at("foo"),
        (Installed{"b2", {home.vst3("Foo Pro.vst3").string(), home.component("Foo.component").string()}}));
}

// What decides is whether "old" holds something. EMPTY-OLD has the folder with nothing in it,
// NO-OLD has only unpacked files, and A-FILE is not a folder at all, so all three go. KEPT has an
// entry in "old", which may be the last copy of a user's earlier build.
TEST(Tidy, KeepsOnlyStagingFoldersThatHoldAnEarlierBuild) {
    Home home{Platform::macOS};
    const fs::path staging = home.folders.support / "Staging";
    fs::create_directories(staging / "EMPTY-OLD/old");
    fs::create_directories(staging / "NO-OLD/au/Foo.component");
    fs::create_directories(staging / "KEPT/old/3F2A/Contents");
    std::ofstream(staging / "A-FILE") << "x";
    home.installer().apply(Holdings{});
    EXPECT_EQ(home.stagingEntries(), std::vector<fs::path>{staging / "KEPT"});

    // Tidying belongs to no plug-in, so its failure adds a reason but leaves the failed list
    // empty.
    Outcome outcome =
        home.installer(test::failing({FileOp::listFolder, std::errc::permission_denied})).apply(Holdings{});
    ASSERT_EQ(outcome.reasons.size(), 1u);
    EXPECT_TRUE(outcome.reasons[0].starts_with(staging.string() + " could not be tidied ("))
        << outcome.reasons[0];
    EXPECT_TRUE(outcome.failed.empty());
}

// Something another program puts at a target during the swap (the user copying in a bundle of their own) is
// never taken for the bundle the swap moved there: the undo leaves it, and says when that keeps an earlier
// build from going back.
TEST(Place, AnItemThatAppearsAtATargetDuringTheSwapSurvivesTheUndo) {
    const struct {
        std::string name;
        bool update; // an earlier build lies at the target and goes aside first
        // A part of the expected reason. In a fresh install the move itself is refused because the
        // name is taken. In an update the undo also finds the name taken and cannot return the
        // earlier build.
        std::string reasonHas;
    } cases[] = {
        {"fresh install", false, "File exists"},
        {"update", true, "could not be put back"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Home home{Platform::macOS};
        const fs::path target = home.component("Foo.component");
        if (row.update) {
            home.downloads->serve("https://cdn.example/b0.zip", bundleZip("Foo.component", "b0"));
            home.installer().apply(
                Holdings{.plugins = {held("foo", "b0", {{"au", "https://cdn.example/b0.zip"}}, "Foo")}});
            ASSERT_TRUE(fs::exists(target));
        }
        const InstallRecord before = home.record();
        home.downloads->serve("https://cdn.example/b1.zip", bundleZip("Foo.component", "b1"));
        // Right before the bundle moves in, the user's own bundle appears where it goes.
        FileSystem files([&home, target](FileOp op, const fs::path& path) -> std::error_code {
            // The check that the target is absent picks the right moment. In an update the earlier
            // build still lies there at first, and the foreign bundle may appear only after that
            // one has gone aside. Once the foreign bundle is there, the condition is false again
            // and later renames leave it as it is.
            if (op == FileOp::rename && path == target && !fs::exists(target)) {
                home.foreign(target);
            }
            // The hook reports no error, so the rename really runs. The failure has to come from
            // the move refusing to replace what is at the target.
            return {};
        });
        const Outcome outcome = home.installer(files).apply(
            Holdings{.plugins = {held("foo", "b1", {{"au", "https://cdn.example/b1.zip"}}, "Foo")}});

        EXPECT_EQ(outcome.failed, std::vector<std::string>{"Foo"});
        ASSERT_EQ(outcome.reasons.size(), 1u);
        EXPECT_NE(outcome.reasons[0].find(row.reasonHas), std::string::npos) << outcome.reasons[0];
        EXPECT_EQ(contentOf(target / "Contents/foreign"), "not ours");
        // For the fresh install this is an empty record, for the update the entry of b0. Neither
        // may mention b1, which did not get in.
        EXPECT_EQ(home.record(), before);
        // An earlier build that could not go back waits in the one staging folder that stays, and the next
        // apply leaves the user's bundle alone too.
        EXPECT_EQ(home.stagingEntries().size(), row.update ? 1u : 0u);
        home.installer().apply(Holdings{});
        EXPECT_EQ(contentOf(target / "Contents/foreign"), "not ours");
    }
}

// The swap under failure. An update of a plug-in with an Audio Unit and a VST3 bundle in place (and a stale
// VST3 bundle from a renamed build) is run with each single file operation failing in turn, and then with a
// second failure during the undo. The plug-in folders must end as they were, or the error must say exactly
// which targets were not put back and where their earlier bundles lie.
class SwapUnderFailure : public ::testing::Test {
protected:
    // One file operation as the hook saw it. Its position in the list, counted from 1, is the
    // number by which a later run makes it fail.
    struct Call {
        FileOp op;
        fs::path path;
    };

    // A home with build 1 placed, and build 2 served.
    static void prepare(Home& home) {
        // The update then meets three situations in one swap. Foo.component is replaced at its own
        // path, Foo Old.vst3 is stale and has to leave, and the new VST3 goes to "Foo 2.vst3"
        // because the plain name is foreign.
        home.downloads->serve("https://cdn.example/au1.zip", bundleZip("Foo.component", "b1"));
        home.downloads->serve("https://cdn.example/old.zip", bundleZip("Foo Old.vst3", "b1"));
        home.installer().apply(Holdings{.plugins = {held("foo", "b1",
                                                         {{"au", "https://cdn.example/au1.zip"},
                                                          {"vst3", "https://cdn.example/old.zip"}})}});
        home.foreign(home.vst3("Foo.vst3")); // the new VST3 name is taken by a foreign bundle
        home.downloads->serve("https://cdn.example/au2.zip", bundleZip("Foo.component", "b2"));
        home.downloads->serve("https://cdn.example/vst2.zip", bundleZip("Foo.vst3", "b2"));
    }

    static Holdings update() {
        return Holdings{
            .plugins = {held(
                "foo", "b2",
                {{"au", "https://cdn.example/au2.zip"}, {"vst3", "https://cdn.example/vst2.zip"}}, "Foo")}};
    }

    // Runs the update, failing the calls numbered in `failures` (counting from 1); returns the calls made.
    static std::vector<Call> run(const Home& home, std::set<int> failures, Outcome& outcome) {
        // The hook is copied into the FileSystem, so the list is shared through a pointer. A list
        // captured by value would leave the one returned here empty.
        auto calls = std::make_shared<std::vector<Call>>();
        // The zip reader writes entries on several threads, so calls may come at once.
        auto mutex = std::make_shared<std::mutex>();
        FileSystem files([calls, mutex, failures](FileOp op, const fs::path& path) -> std::error_code {
            std::lock_guard lock(*mutex);
            // The call is noted before its number is compared, so the first call has number 1 and
            // a call made to fail is in the list too.
            calls->push_back({op, path});
            if (failures.contains(static_cast<int>(calls->size()))) {
                return std::make_error_code(std::errc::io_error);
            }
            return {};
        });
        // Only this installer carries the hook. The calls made by prepare and by the checks
        // afterwards are neither counted nor made to fail.
        outcome = home.installer(files).apply(update());
        return *calls;
    }

    // The outcome and the disk after a run with failures must be one of the three acceptable ends.
    static void expectSound(const Home& home, const Snapshot& before, const InstallRecord& recordBefore,
                            const Outcome& outcome, const std::string& trace) {
        SCOPED_TRACE(trace);
        if (outcome.failed.empty()) {
            // The update went through (a failure after the record's rename does not count).
            EXPECT_EQ(home.record().at("foo").buildId, "b2");
            EXPECT_EQ(contentOf(home.component("Foo.component/Contents/Info.plist")), "<plist>b2</plist>");
            EXPECT_EQ(contentOf(home.vst3("Foo 2.vst3/Contents/Info.plist")), "<plist>b2</plist>");
            EXPECT_FALSE(fs::exists(home.vst3("Foo Old.vst3")));
            return;
        }
        // Both ends of a failed update share this rule: the record still describes b1, even when
        // some bundles could not go back.
        EXPECT_EQ(home.record(), recordBefore);
        const Snapshot after = home.pluginFolders();
        // A staging folder that could not be tidied adds a reason of its own, so the last one is
        // taken as the plug-in's. This relies on a failed plug-in having at least one reason.
        const std::string& reason = outcome.reasons.back();
        if (reason.find("could not be put back") == std::string::npos) {
            EXPECT_EQ(after, before) << reason;
            for (const fs::path& entry : home.stagingEntries()) {
                // Only a staging folder whose own clean-up failed may stay, and it holds no earlier bundle.
                EXPECT_TRUE(!fs::exists(entry / "old") || fs::is_empty(entry / "old")) << reason;
            }
            return;
        }
        // Not everything could be put back: the reason names the targets, and their earlier bundles wait in
        // the one staging folder that stays.
        auto staging = home.stagingEntries();
        ASSERT_EQ(staging.size(), 1u) << reason;
        const fs::path old = staging[0] / "old";
        EXPECT_NE(reason.find("the earlier build is kept in " + old.string()), std::string::npos) << reason;
        // The bundles (Plug-Ins/<folder>/<bundle>) whose content differs from before.
        auto bundleOf = [](const std::string& text) {
            const fs::path path(text);
            auto part = path.begin();
            return (fs::path(*part) / *std::next(part) / *std::next(part, 2)).string();
        };
        // A set, because many changed files of one bundle come down to the same entry. The first
        // loop finds what vanished or changed, the second what was added.
        std::set<std::string> changed;
        for (const auto& [path, description] : before) {
            auto now = after.find(path);
            if (now == after.end() || now->second != description) {
                changed.insert(bundleOf(path));
            }
        }
        for (const auto& [path, description] : after) {
            if (!before.contains(path)) {
                changed.insert(bundleOf(path));
            }
        }
        for (const std::string& bundle : changed) {
            const fs::path target = home.root / "Library/Audio" / bundle;
            EXPECT_NE(reason.find(target.string()), std::string::npos)
                << bundle << " changed but is not named";
        }
        // Each earlier bundle that is not back lies whole in "old".
        std::vector<Snapshot> aside;
        for (const auto& entry : fs::directory_iterator(old)) {
            aside.push_back(snapshot(entry.path()));
        }
        for (const std::string& bundle : changed) {
            Snapshot earlier;
            // The closing slash keeps a bundle whose name merely begins the same way from
            // matching. With the prefix cut off, the paths are relative to the bundle, as they are
            // in the snapshots taken from "old".
            const std::string prefix = bundle + "/";
            for (const auto& [path, description] : before) {
                if (path.starts_with(prefix)) {
                    earlier[path.substr(prefix.size())] = description;
                }
            }
            if (earlier.empty()) {
                continue; // there was nothing at that target before
            }
            EXPECT_NE(std::ranges::find(aside, earlier), aside.end()) << bundle << " is not whole in " << old;
        }

        // The next tidy leaves that folder alone while it holds an earlier bundle.
        const bool holdsEarlier = !fs::is_empty(old);
        home.installer().apply(Holdings{});
        EXPECT_EQ(home.stagingEntries().size(), holdsEarlier ? 1u : 0u);
    }
};

// A first run without failures lists the calls an update makes. Each of them is then made to fail
// once, in a fresh Home, so no run starts from what another left behind.
TEST_F(SwapUnderFailure, AnySingleFailureLeavesThePluginFoldersAsTheyWere) {
    std::vector<Call> calls;
    {
        Home home{Platform::macOS};
        prepare(home);
        Outcome outcome;
        calls = run(home, {}, outcome);
        ASSERT_TRUE(outcome.failed.empty()) << outcome.reasons.at(0);
    }
    // Guards the loop below: with a hook that saw few or no calls, it would pass without testing
    // much.
    ASSERT_GT(calls.size(), 20u);
    for (int n = 1; n <= static_cast<int>(calls.size()); ++n) {
        Home home{Platform::macOS};
        prepare(home);
        const Snapshot before = home.pluginFolders();
        const InstallRecord recordBefore = home.record();
        Outcome outcome;
        run(home, {n}, outcome);
        // The operation and path come from the run without failures. They serve as a label only,
        // since zip entries written on several threads may come in another order in this run.
        std::string trace = "call " + std::to_string(n) + ": " + std::string(name(calls[n - 1].op)) + " " +
                            calls[n - 1].path.string();
        expectSound(home, before, recordBefore, outcome, trace);
        // With only one failure, the undo itself meets none, so it has to put everything back.
        // Only the test with two failures may end with bundles left aside.
        if (!outcome.failed.empty()) {
            EXPECT_EQ(outcome.reasons.back().find("could not be put back"), std::string::npos) << trace;
        }
    }
}

TEST_F(SwapUnderFailure, AFailedUndoSaysWhatWasNotPutBack) {
    std::vector<Call> calls;
    {
        Home home{Platform::macOS};
        prepare(home);
        Outcome outcome;
        calls = run(home, {}, outcome);
    }
    // The swap begins where the first target's folder is made.
    auto first = std::ranges::find_if(calls, [](const Call& call) {
        return call.op == FileOp::createFolder &&
               call.path.string().find("/Library/Audio/") != std::string::npos;
    });
    ASSERT_NE(first, calls.end());
    // The iterator distance counts from 0 and the failures from 1, so a call at index 11 has the
    // number 12.
    const int swapStart = static_cast<int>(first - calls.begin()) + 1;

    int notRestored = 0;
    // Earlier calls are left out, because a failure before the swap leaves nothing to undo.
    for (int n = swapStart; n <= static_cast<int>(calls.size()); ++n) {
        // The second failure falls on one of the 30 calls after the first, which is where the undo
        // runs. If the run ends before call m, it behaves like a run with a single failure, and
        // expectSound still holds.
        for (int m = n + 1; m <= n + 30; ++m) {
            Home home{Platform::macOS};
            prepare(home);
            const Snapshot before = home.pluginFolders();
            const InstallRecord recordBefore = home.record();
            Outcome outcome;
            run(home, {n, m}, outcome);
            expectSound(home, before, recordBefore, outcome,
                        "calls " + std::to_string(n) + " and " + std::to_string(m));
            if (!outcome.reasons.empty() &&
                outcome.reasons.back().find("could not be put back") != std::string::npos) {
                ++notRestored;
            }
        }
    }
    // Without this, the test would also pass if no second failure had ever reached the undo, and
    // the branch for bundles left aside would go unchecked.
    EXPECT_GT(notRestored, 0); // some second failures did hit the undo
}

TEST(Settle, WithNothingToSettleNothingIsWritten) {
    Home home;
    // A staging folder with no "old" in it is something apply would tidy away. settle must leave
    // it, as removing it would show up among the writes.
    fs::create_directories(home.folders.support / "Staging/Partial");
    std::vector<FileOp> writes;
    const FileSystem watching([&writes](FileOp op, const fs::path&) -> std::error_code {
        // Only the four operations that merely look are let through. Any other kind counts as a
        // write, including one added to FileOp later.
        if (op != FileOp::exists && op != FileOp::listFolder && op != FileOp::open && op != FileOp::read)
            writes.push_back(op);
        return {};
    });
    EXPECT_EQ(home.installer(watching).settle(), std::vector<std::string>{});
    EXPECT_EQ(writes, std::vector<FileOp>{});
}

} // namespace
} // namespace vorlanti
