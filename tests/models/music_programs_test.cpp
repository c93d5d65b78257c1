/*
 * Checks how the list of running programs is turned into names of music programs, and how those
 * names reach the sentences shown to the user. The first two tests feed running programs to the
 * matching table. The last three take plain lists of names and compare finished text, so a failure
 * there does not point at the matching. The cases sit in tables with the exact expected value
 * beside the input, and a notice that should not appear is expected as an empty optional, not as
 * an empty string.
 */
#include "models/music_programs.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {
namespace {

using Names = std::vector<std::string>;

// Either part may be absent: app("x") is a program known by its identifier alone,
// app(std::nullopt, "x") one known by its name alone, and app(std::nullopt) one of which nothing
// is known.
RunningApp app(std::optional<std::string> identifier, std::optional<std::string> name = std::nullopt) {
    return {std::move(identifier), std::move(name)};
}

// The names must come back in the order of the table's rows, whatever order the system lists the
// programs in. In the case with every row, Pro Tools is passed first and expected last, and
// Finder, which has no row, adds nothing.
TEST(MusicPrograms, FindsTheOpenProgramsInTableOrder) {
    struct Case {
        const char* what;
        std::vector<RunningApp> running;
        Names open;
    };
    // Several cases come in pairs that mark one edge of a rule. "com.steinberg.cubase13" begins
    // with a whole prefix and gives Cubase, while "com.steinberg.cuba" stops short of it and gives
    // nothing. An identifier that matches no row does not end the search: "org.example.daw" is
    // still found by its name, Studio One.
    const Case cases[] = {
        {"nothing runs", {}, {}},
        {"exact identifier", {app("com.apple.logic10", "Logic Pro")}, {"Logic Pro"}},
        {"identifier in other letter case", {app("COM.Apple.Logic10")}, {"Logic Pro"}},
        {"identifier with more after it is not exact", {app("com.apple.logic10.helper")}, {}},
        {"prefix with a version", {app("com.steinberg.cubase13")}, {"Cubase"}},
        {"only a beginning of the prefix", {app("com.steinberg.cuba")}, {}},
        {"second prefix of a row", {app("com.fender.studiopro7")}, {"Studio One"}},
        {"name without identifier", {app(std::nullopt, "Studio Pro 7")}, {"Studio One"}},
        {"name in upper case", {app(std::nullopt, "STUDIO ONE 6")}, {"Studio One"}},
        {"name must begin the app's name", {app(std::nullopt, "My Studio One")}, {}},
        {"a name does not match by identifier rules", {app(std::nullopt, "com.apple.logic10")}, {}},
        {"unknown identifier, matching name", {app("org.example.daw", "Studio One")}, {"Studio One"}},
        {"nothing known of the app", {app(std::nullopt)}, {}},
        {"system lists REAPER first",
         {app("com.cockos.reaper"), app("com.apple.logic10")},
         {"Logic Pro", "REAPER"}},
        {"two instances named once", {app("com.ableton.live"), app("com.ableton.live")}, {"Ableton Live"}},
        {"every row",
         {app("com.avid.protools"), app("com.image-line.flstudio"), app("com.bitwig.bitwigstudio"),
          app("com.cockos.reaper"), app("com.presonus.studioone.5"), app("com.steinberg.cubase"),
          app("com.ableton.live"), app("com.apple.mainstage3"), app("com.apple.garageband10"),
          app("com.apple.logic10"), app("com.apple.finder", "Finder")},
         {"Logic Pro", "GarageBand", "MainStage", "Ableton Live", "Cubase", "Studio One", "REAPER",
          "Bitwig Studio", "FL Studio", "Pro Tools"}},
        {"the other Bitwig identifier", {app("com.bitwig.studio")}, {"Bitwig Studio"}},
        // Linux: a Flatpak id, or the name of the program's file.
        {"Debian's Ardour", {app(std::nullopt, "ardour-7.3.0~ds0")}, {"Ardour"}},
        {"Ardour's Flatpak", {app("org.ardour.Ardour", "ardour8")}, {"Ardour"}},
        {"REAPER and Bitwig on Linux",
         {app(std::nullopt, "bitwig-studio"), app(std::nullopt, "reaper")},
         {"REAPER", "Bitwig Studio"}},
        {"MusE is not MuseScore", {app(std::nullopt, "musescore"), app(std::nullopt, "muse4")}, {"MusE"}},
        {"every Linux row",
         {app(std::nullopt, "hydrogen"), app(std::nullopt, "mixbus32c-9"),
          app("com.rosegardenmusic.rosegarden"), app(std::nullopt, "muse4"), app("com.renoise.Renoise"),
          app(std::nullopt, "carla"), app("io.lmms.LMMS"), app(std::nullopt, "zrythm"),
          app(std::nullopt, "qtractor"), app(std::nullopt, "ardour8")},
         {"Ardour", "Qtractor", "Zrythm", "LMMS", "Carla", "Renoise", "MusE", "Rosegarden", "Mixbus",
          "Hydrogen"}},
        // Lower case is Unicode's, not only ASCII's: the Kelvin sign lowers to "k".
        {"non-ASCII upper case", {app(std::nullopt, "STUDIO PRO \u212A")}, {"Studio One"}},
    };
    // Whole lists are compared, so a wrong order or a name given twice fails as surely as a
    // missing one.
    for (const Case& c : cases)
        EXPECT_EQ(MusicPrograms::open(c.running), c.open) << c.what;
}

// Running programs match in any letter case against lower-case entries, so a capital in the table
// could keep its entry from matching. This walks the real table, so a new row is covered without a
// new case.
TEST(MusicPrograms, TableEntriesAreLowerCase) {
    for (const MusicPrograms::Row& row : MusicPrograms::known()) {
        for (const auto* list : {&row.identifiers, &row.prefixes, &row.appNames}) {
            for (const std::string& entry : *list) {
                // The entry is offered both as an identifier and as a name, so the loop need not
                // know which list it came from. The result must be this row's name alone, which
                // also catches an entry that matches a second row.
                EXPECT_EQ(MusicPrograms::open({app(entry), app(std::nullopt, entry)}), Names{row.name})
                    << entry;
                for (char ch : entry)
                    EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << entry;
            }
        }
    }
}

// Commas go between the earlier items and "and" before the last, with no comma in front of it. An
// empty string still counts as an item, so two of them give " and ".
TEST(MusicPrograms, JoinsInRunningProse) {
    const std::pair<Names, std::string> cases[] = {
        {{}, ""},
        {{"A"}, "A"},
        {{"A", "B"}, "A and B"},
        {{"A", "B", "C"}, "A, B and C"},
        {{"A", "B", "C", "D"}, "A, B, C and D"},
        {{"", ""}, " and "},
    };
    for (const auto& [items, text] : cases)
        EXPECT_EQ(MusicPrograms::joined(items), text);
}

// There is a notice when something changed and a music program is open; if either list is empty
// the result is no text at all. Both lists are joined as in the test above.
TEST(MusicPrograms, NewBuildNotice) {
    struct Case {
        Names changed;
        Names open;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{}, {"Logic Pro"}, std::nullopt},
        {{"Echo"}, {}, std::nullopt},
        {{"Echo"}, {"Logic Pro"}, "A new build of Echo is installed. Reopen Logic Pro to use it."},
        {{"Echo", "Verb", "A plugin"},
         {"Logic Pro", "REAPER"},
         "A new build of Echo, Verb and A plugin is installed. Reopen Logic Pro and REAPER to use it."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MusicPrograms::notice(c.changed, c.open), c.text);
}

TEST(MusicPrograms, WithdrawalNotice) {
    // The two ids are fixed because no expected sentence shows them; the name and the reason are
    // what the cases vary.
    auto build = [](std::optional<std::string> name, std::string reason) {
        return WithdrawnBuild{
            .pluginId = "p", .name = std::move(name), .buildId = "b", .reason = std::move(reason)};
    };
    struct Case {
        const char* what;
        std::vector<WithdrawnBuild> withdrawn;
        // Names that got a new build. A withdrawn build whose name is among them reads "replaced",
        // another reads "removed". The comparison minds letter case: "echo" does not cover "Echo".
        Names replaced;
        Names open;
        std::optional<std::string> text;
    };
    // Each withdrawn build gets its own sentence, in the order given, and one closing sentence
    // names the open programs if there are any. Without a withdrawn build there is no text, even
    // when the other two lists are filled. A build without a name is called "A plugin".
    const Case cases[] = {
        {"nothing withdrawn", {}, {"Echo"}, {"Logic Pro"}, std::nullopt},
        {"no name, no program",
         {build(std::nullopt, "it crashed on load")},
         {},
         {},
         "Vorlanti removed A plugin from this Mac because it crashed on load."},
        {"replaced by a new build",
         {build("Echo", "a newer build fixes a crash")},
         {"Verb", "Echo"},
         {},
         "Vorlanti replaced Echo because a newer build fixes a crash."},
        {"replaced is compared exactly",
         {build("Echo", "x")},
         {"echo"},
         {},
         "Vorlanti removed Echo from this Mac because x."},
        {"two builds, two programs",
         {build("Echo", "it was recalled"), build("Verb", "the licence ended")},
         {},
         {"Logic Pro", "Cubase"},
         "Vorlanti removed Echo from this Mac because it was recalled. Vorlanti removed Verb from this Mac "
         "because "
         "the licence ended. Reopen Logic Pro and Cubase now."},
    };
    // The words are those of macOS because the expected texts say "this Mac".
    for (const Case& c : cases)
        EXPECT_EQ(MusicPrograms::withdrawnNotice(c.withdrawn, c.replaced, c.open, Words::of(Platform::macOS)),
                  c.text)
            << c.what;
}

} // namespace
} // namespace vorlanti
