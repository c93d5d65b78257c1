/*
 * Checks how StartAtLogin turns itself on at a first launch, follows the user's command and
 * reports a refusal. Login keeps the fake login place, the settings and a temporary home, so what
 * one StartAtLogin leaves behind is met by the next.
 */
#include "app/fakes.h"
#include "models/words.h"
#include "start_at_login.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace test;

struct Login {
    FakeLoginPlace place;
    FakeSettings settings;
    TempFolder home{"vorlanti-login-home"};
    // Two calls on one Login stand for two launches on the same computer, as both objects share
    // its place and settings.
    StartAtLogin make(Platform platform = Platform::linuxDesktop) {
        return StartAtLogin(place, settings, Words::of(platform),
                            {.identifier = "com.vorlanti.Helper", .home = home.path(), .platform = platform});
    }
};

TEST(StartAtLogin, TheFirstLaunchTurnsItOnOnceAndARefusalIsTheNote) {
    Login l;
    l.make().launch();
    EXPECT_TRUE(l.place.state->on);
    EXPECT_TRUE(l.settings.flag("loginItemChosen"));
    // The user's later choice stands.
    l.place.state->on = false;
    l.make().launch();
    EXPECT_FALSE(l.place.state->on);
    // Still the one registration from the first launch: with the flag set, the second launch did
    // not try again.
    EXPECT_EQ(l.place.state->registrations, 1);

    Login refused;
    refused.place.state->refuse = "not allowed";
    StartAtLogin login = refused.make();
    login.launch();
    EXPECT_EQ(login.note(), "Start at Login could not be turned on (not allowed).");
    // A refused registration does not count as the choice having been made.
    EXPECT_FALSE(refused.settings.flag("loginItemChosen"));
}

TEST(StartAtLogin, TheCommandSwitchesTheItemAndARefusalOpensThePaneOrLeavesANote) {
    struct Case {
        bool pane;
        std::optional<std::string> note;
    };
    for (const Case& c :
         {Case{false, "Start at Login could not be changed (locked)."}, Case{true, std::nullopt}}) {
        Login l;
        l.place.hasSettings = c.pane;
        StartAtLogin login = l.make();
        login.toggle();
        EXPECT_TRUE(login.item().enabled());
        login.toggle();
        EXPECT_FALSE(login.item().enabled());
        l.place.state->refuse = "locked";
        login.toggle();
        EXPECT_EQ(login.note(), c.note);
        // The settings are asked for in both cases; whether there is a pane decides if a note is
        // left.
        EXPECT_EQ(l.place.settingsOpened, 1);
        // A command that works again clears the note.
        l.place.state->refuse.reset();
        login.toggle();
        EXPECT_EQ(login.note(), std::nullopt);
    }
}

TEST(StartAtLogin, WithoutASystemItemTheLaunchAgentIsTheWay) {
    Login l;
    l.place.system = false;
    StartAtLogin login = l.make(Platform::macOS);
    login.launch();
    EXPECT_TRUE(login.item().enabled());
    // The file is named after the identifier and lies under the given home, so the test stays
    // within its temporary folder.
    EXPECT_TRUE(std::filesystem::exists(l.home.path() / "Library/LaunchAgents/com.vorlanti.Helper.plist"));
}

} // namespace
} // namespace vorlanti
