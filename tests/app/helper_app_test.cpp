/*
 * Drives a whole HelperApp through a World, which supplies the service, keychain, clock, window,
 * menu, push, updater and file system that the application talks to. A test prepares answers and
 * settings first, launches, then moves the clock or fires an event, settles the outstanding work,
 * and reads both the application's state and what the World recorded. The order matters: launching
 * already reads the keychain and may send requests, so what the start should meet has to be in
 * place before it. Time moves when a test advances the clock, which lets the 5-second polls,
 * 60-second waits and 300-second checks be tested to the millisecond. The helpers below build the
 * JSON and archives the service hands out, and two download classes add control over pace and
 * announced length.
 */
#include "app/world.h"
#include "models/macos/launch_agent.h"
#include "models/relative_phrase.h"

#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace vorlanti {
namespace {

using namespace test;
using Strings = std::vector<std::string>;

// Sent with status 401, this body makes the application drop its credential. Tests use it on the
// computer, holdings and push routes, because a sign-out may arrive as the answer to each of them.
const std::string signedOutBody = R"({"detail":"signed-out: This computer was removed from the account."})";
// The expected note is derived by Refusal from the same text as the body above, so the tests
// compare against what Refusal makes of the message instead of spelling its result out a second
// time. The two texts must stay equal.
const std::string removedNote = Refusal("signed-out: This computer was removed from the account.").message;

// Returned as an exception_ptr because the service's fail() takes one in place of an answer. The
// message text turns up word for word inside the notes the tests expect, so changing it here
// changes those expectations too.
std::exception_ptr networkError() {
    return std::make_exception_ptr(TransportError(7, "Failed to connect to vorlanti.example"));
}

// A request without a body yields JSON null, so a comparison with an expected object fails as a
// normal test failure instead of ending in a parse exception. A body that is present but is not
// JSON still throws.
nlohmann::json bodyOf(const Request& request) {
    return nlohmann::json::parse(request.body.value_or("null"));
}

// A held plug-in whose archive the home's download server has.
std::string servedPlugin(World& w, const std::string& id, const std::string& name, const std::string& build) {
    // The address holds both the identifier and the build, so two builds of one plug-in can be
    // served side by side: alpha with b1 ends in alpha-b1.zip and with b2 in alpha-b2.zip. The
    // archive must be served under exactly the address that the returned JSON names.
    const std::string address = "https://cdn.example/" + id + "-" + build + ".zip";
    w.home.downloads->serve(address, bundleZip(name + ".component", build));
    // The result is one element for the plugins list of holdings(). The arguments are pasted in
    // without escaping, so they must not hold quotes or backslashes.
    return R"({"plugin_id":")" + id + R"(","name":")" + name + R"(","build_id":")" + build +
           R"(","downloads":{"au":")" + address + R"("}})";
}

// Both lists take items that are already JSON text and join them unquoted: two items A and B
// become [A,B], and an empty list becomes []. The version is pasted into quotes as it stands.
std::string holdings(const std::string& version, const Strings& plugins, const Strings& withdrawn = {}) {
    auto list = [](const Strings& items) {
        std::string joined;
        for (const std::string& item : items) {
            joined += (joined.empty() ? "" : ",") + item;
        }
        return "[" + joined + "]";
    };
    return R"({"version":")" + version + R"(","plugins":)" + list(plugins) + R"(,"withdrawn":)" +
           list(withdrawn) + "}";
}

// Counts as a music program in these tests, unlike the mail program used beside it. Its name is
// what the notices print, as in "Reopen Logic Pro to use it."
const RunningApp logic{.identifier = "com.apple.logic10", .name = "Logic Pro"};

// Start-up

TEST(Launch, WithoutACredentialEveryPieceIsSetUpAndASignInStarts) {
    World w;
    HelperApp& app = w.launch();

    // The defaults are registered rather than stored as values, so a setting the user makes still
    // wins over them, as the address test further down shows with its own server and website.
    EXPECT_EQ(w.settings.defaults,
              (std::map<std::string, std::string>{{"server", serviceBase}, {"website", serviceBase}}));
    EXPECT_EQ(w.makers.addresses, Strings{serviceBase});
    EXPECT_EQ(app.website(), url(serviceBase));
    EXPECT_EQ(w.keychains.made,
              (std::vector<std::pair<std::string, std::string>>{{serviceBase, "com.vorlanti.Helper"}}));
    EXPECT_EQ(w.statusItem.shows, 1);
    EXPECT_TRUE(w.notifications.asked);
    EXPECT_TRUE(w.wake.woke);
    EXPECT_EQ(w.push.registrations, 1);
    // The updater is not set up in this World, so the application reports no self-update. The
    // Update tests set updater.setUp before launching to get the other case.
    EXPECT_FALSE(app.updates());
    // One read and nothing else: starting a sign-in neither saves nor removes a credential. Saving
    // happens on approval and removal on a sign-out answer.
    EXPECT_EQ(w.keychains.calls, Strings{"read"});

    // The sign-in: one code, shown in the window that came forward, and its page opened.
    ASSERT_EQ(w.service->count(codesRoute), 1);
    EXPECT_EQ(bodyOf(w.service->requests(codesRoute)[0]),
              (nlohmann::json{{"hardware_id", "HW-0001"}, {"name", "Studio Laptop"}}));
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode()));
    EXPECT_TRUE(w.window.shown);
    EXPECT_EQ(w.window.draws.back(), LinkScreen(app.standing(), app.words()));
    EXPECT_EQ(w.pages.opened, Strings{"https://vorlanti.example/link?code=WXYZ-1234"});
    // The Keeper comes with a credential, so while the code is still waiting for approval there is
    // none, and therefore no check has run either.
    EXPECT_EQ(app.keeper(), nullptr);
    EXPECT_EQ(w.checks(), 0);
    // The 300-second timer and the sign-in's wait.
    EXPECT_EQ(w.clock.pending(), 2u);
}

TEST(Launch, ACredentialInTheKeychainStartsTheCheckCycleAtOnce) {
    World w;
    HelperApp& app = w.launch("cred-1");
    EXPECT_EQ(w.makers.credentials, Strings{"cred-1"});
    EXPECT_EQ(w.service->count(codesRoute), 0);
    EXPECT_FALSE(w.window.shown);
    EXPECT_EQ(w.checks(), 1);
    // The credential from the keychain travels as a bearer token in the Authorization header.
    // Reading the request that reached the service proves that it was really used, not merely
    // loaded.
    EXPECT_EQ(w.service->requests(computerRoute).at(0).headers.value("Authorization"), "Bearer cred-1");
    EXPECT_EQ(app.standing(), Standing::signedIn(thisComputer()));
    EXPECT_FALSE(app.cycle().running());
    // The clock stands still during the launch, so the time of the finished check can be compared
    // exactly with the current time.
    EXPECT_EQ(app.cycle().lastChecked(), w.clock.now());
    EXPECT_EQ(app.cycle().problem(), std::nullopt);
}

TEST(Launch, AddressSettingsThatAreNoWebAddressCountAsUnsetAndTheMenuSaysSo) {
    // A setting that is absent and one that is present but unusable both end at the default
    // address, but only the second leaves a note. An empty website counts as present, which is why
    // its note shows empty parentheses. With both settings bad, the two sentences are joined by a
    // space, server first.
    struct Row {
        std::optional<std::string> server, website;
        std::string expectedServer, expectedWebsite;
        std::optional<std::string> note;
    };
    const std::string uses =
        " is not an http or https address, so Vorlanti Helper uses " + serviceBase + " instead.";
    const Row rows[] = {
        {std::nullopt, std::nullopt, serviceBase, serviceBase, std::nullopt},
        {"http://127.0.0.1:8080/", "https://www.vorlanti.example/", "http://127.0.0.1:8080/",
         "https://www.vorlanti.example/", std::nullopt},
        {"not a url", "ftp://files.example/", serviceBase, serviceBase,
         "The \"server\" setting (not a url)" + uses + " The \"website\" setting (ftp://files.example/)" +
             uses},
        {"relative/path", "", serviceBase, serviceBase,
         "The \"server\" setting (relative/path)" + uses + " The \"website\" setting ()" + uses},
        {"htps://vorlanti.example/", std::nullopt, serviceBase, serviceBase,
         "The \"server\" setting (htps://vorlanti.example/)" + uses},
    };
    for (const Row& row : rows) {
        // Each row gets a World of its own, so the settings, keychain and recorded calls of one
        // row cannot influence the next. The other table tests in these suites do the same.
        World w;
        if (row.server) {
            w.settings.values["server"] = *row.server;
        }
        if (row.website) {
            w.settings.values["website"] = *row.website;
        }
        w.machine.id.reset(); // no sign-in traffic
        HelperApp& app = w.launch();
        // The row's input is printed on failure, with "-" for an unset value, since a bare address
        // mismatch would not tell which row was at fault.
        EXPECT_EQ(app.server()->address(), url(row.expectedServer)) << row.server.value_or("-");
        EXPECT_EQ(app.website(), url(row.expectedWebsite)) << row.website.value_or("-");
        // Each service address keeps its own credential.
        EXPECT_EQ(w.keychains.made.at(0).first, row.expectedServer);
        EXPECT_EQ(app.settingsNote(), row.note);
        const auto items = app.menu().items;
        // The note has to appear exactly once as an information line. For a row without a note the
        // search is for an information line with empty text, and finding none shows that no blank
        // line is left in the menu.
        EXPECT_EQ(std::count(items.begin(), items.end(), StatusMenu::Item::info(row.note.value_or(""))),
                  row.note ? 1 : 0);
    }
}

TEST(Launch, StartAtLogin) {
    // The columns from agentFile to refuse describe the state before the launch, and those from
    // note on describe the state after it. Platform comes last with a default, so only the row for
    // another system needs to name it.
    struct Row {
        const char* name;
        bool system;    // the system offers its own login item
        bool agentFile; // a launch agent file from before
        bool chosen;    // "loginItemChosen"
        bool refuse;    // the system item refuses to register
        std::optional<std::string> note;
        bool agentFileAfter;
        int registrations; // of the system item
        bool chosenAfter;
        Platform platform = Platform::macOS;
    };
    // Two different notes for a refused registration: one for moving an existing launch agent
    // over, and one for turning the item on the first time. The text in parentheses is the reason
    // the system item gives.
    const std::string moved = "Start at Login could not be moved to macOS's login items (not allowed).";
    const std::string notOn = "Start at Login could not be turned on (not allowed).";
    const Row rows[] = {
        {"first launch", true, false, false, false, std::nullopt, false, 1, true},
        {"first launch with the launch agent", false, false, false, false, std::nullopt, true, 0, true},
        {"agent handed over", true, true, true, false, std::nullopt, false, 1, true},
        {"failed hand-over keeps the agent file", true, true, true, true, moved, true, 1, true},
        {"failed first registration", true, false, false, true, notOn, false, 1, false},
        {"turned off earlier stays off", true, false, true, false, std::nullopt, false, 0, true},
        // Only macOS ever had launch agents: elsewhere such a file is not even looked at.
        {"no hand-over off macOS", true, true, true, false, std::nullopt, true, 0, true,
         Platform::linuxDesktop},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        w.platform = row.platform;
        w.loginPlace.system = row.system;
        w.loginPlace.state->refuse = row.refuse ? std::optional<std::string>("not allowed") : std::nullopt;
        w.settings.flags["loginItemChosen"] = row.chosen;
        const fs::path agentFile = w.home.root / "Library/LaunchAgents/com.vorlanti.Helper.plist";
        if (row.agentFile) {
            // Writes a genuine launch agent file into the test's own home folder, so the hand-over
            // meets the same file that the application itself would have left there.
            LaunchAgent(w.home.root.path(), "com.vorlanti.Helper").registerItem();
        }
        w.machine.id.reset();
        HelperApp& app = w.launch();
        EXPECT_EQ(app.loginNote(), row.note);
        EXPECT_EQ(fs::exists(agentFile), row.agentFileAfter);
        // Counts attempts, refused ones included: both refused rows expect 1. The row that was
        // turned off earlier expects 0, which shows that the launch did not even try.
        EXPECT_EQ(w.loginPlace.state->registrations, row.registrations);
        // After a refused first registration the flag stays false, so that launch does not count
        // as the choice having been made. A refused hand-over leaves it true, since the choice
        // dates from before.
        EXPECT_EQ(w.settings.flag("loginItemChosen"), row.chosenAfter);
    }
}

TEST(Launch, TheFirstLaunchRegistersTheLoginItemOnce) {
    World w;
    w.machine.id.reset();
    w.launch();
    // The second launch uses the same settings as the first and finds "loginItemChosen" set.
    // Without that flag each start would register again and undo a user's decision to turn the
    // item off.
    w.launch();
    EXPECT_EQ(w.loginPlace.state->registrations, 1);
    EXPECT_TRUE(w.settings.flag("loginItemChosen"));
}

// Scheduling

TEST(Scheduling, RoutineRequestsWaitSixtySecondsAfterTheLastStart) {
    // A wake is a routine request and must wait out the 60 seconds. A push goes ahead at once.
    // With none, moving the clock is the whole trigger, because the timer fires during the
    // advance.
    enum class Trigger { none, wake, push };
    struct Row {
        const char* name;
        std::chrono::milliseconds after; // since the first check started
        bool setBack;                    // the user set the clock back 10 minutes instead
        Trigger trigger;
        bool checks;
    };
    // The limit is inclusive: 59.9 s after the last start is too early and 60 s is enough. The
    // wake rows stay far below 300 s, so a second check in them can only come from the wake
    // itself.
    const Row rows[] = {
        {"wake after 30 s", 30s, false, Trigger::wake, false},
        {"wake after 59.9 s", 59900ms, false, Trigger::wake, false},
        {"wake exactly 60 s after", 60s, false, Trigger::wake, true},
        {"wake after 61 s", 61s, false, Trigger::wake, true},
        {"wake after the clock was set back", 0s, true, Trigger::wake, false},
        {"push after 10 s", 10s, false, Trigger::push, true},
        {"the timer", 300s, false, Trigger::none, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        w.launch("cred");
        ASSERT_EQ(w.checks(), 1);
        w.advance(row.after);
        if (row.setBack) {
            // The time since the last start is now minus 10 minutes. A negative span must count as
            // not yet due, so the wake starts nothing.
            w.clock.setNow(w.clock.now() - 10min);
        }
        if (row.trigger == Trigger::wake) {
            w.wake.woke();
        } else if (row.trigger == Trigger::push) {
            w.push.events.received();
        }
        w.settle();
        // The check made by the launch is included, so 2 means that the trigger started one more
        // and 1 means that it was dropped.
        EXPECT_EQ(w.checks(), row.checks ? 2 : 1);
    }
}

TEST(Scheduling, TheTimerDuringACheckIsDropped) {
    World w;
    // Holding the holdings answer keeps the first check running for as long as the test wants. The
    // hold has to be set before the launch, since the launch sends the request.
    w.service->hold(pluginsRoute);
    HelperApp& app = w.launch("cred");
    ASSERT_TRUE(app.cycle().running());
    w.advance(300s);
    w.wake.woke();
    // The timer and the wake are dropped outright while a check runs, not remembered. After the
    // release the count is therefore still 1, in contrast to the push test that follows.
    EXPECT_FALSE(app.cycle().followUp());
    w.service->release(pluginsRoute);
    w.settle();
    EXPECT_FALSE(app.cycle().running());
    EXPECT_EQ(w.checks(), 1);
}

TEST(Scheduling, PushesDuringACheckGiveOneFollowUp) {
    World w;
    w.service->hold(pluginsRoute);
    HelperApp& app = w.launch("cred");
    // Three pushes set one and the same follow-up mark, so they cost a single extra check: 1 from
    // the launch plus 1 afterwards makes 2.
    for (int i = 0; i < 3; ++i) {
        w.push.events.received();
    }
    EXPECT_TRUE(app.cycle().followUp());
    EXPECT_EQ(w.checks(), 1);
    w.service->release(pluginsRoute);
    w.settle();
    EXPECT_EQ(w.checks(), 2);
    EXPECT_FALSE(app.cycle().followUp());
    EXPECT_FALSE(app.cycle().running());
}

TEST(Scheduling, WithoutAKeeperNoTriggerDoesAnything) {
    World w;
    // Without a hardware identifier no sign-in begins, and with no credential there is no Keeper.
    // This is the shortest way to an application that has nothing to check with.
    w.machine.id.reset();
    HelperApp& app = w.launch();
    w.advance(300s);
    w.wake.woke();
    w.push.events.received();
    // Even asking the cycle directly must do nothing, and above all must not leave a follow-up
    // mark that would fire once a Keeper appears.
    app.cycle().check(true);
    w.settle();
    EXPECT_EQ(w.checks(), 0);
    EXPECT_FALSE(app.cycle().followUp());
    EXPECT_FALSE(app.cycle().running());
}

TEST(Scheduling, ANewCredentialChecksAtOnceWhateverTheLastStart) {
    World w;
    HelperApp& app = w.launch("cred-1");
    // Only 10 s have passed, which would be too soon for a wake. A new credential is not bound by
    // the 60-second wait, and its header on the last request shows that the check used the new
    // one.
    w.advance(10s);
    app.signedIn("cred-2");
    w.settle();
    EXPECT_EQ(w.checks(), 2);
    EXPECT_EQ(w.service->requests(pluginsRoute).back().headers.value("Authorization"), "Bearer cred-2");
}

// The check task

TEST(CheckTask, ComputerDetails) {
    // The computer's details are asked for before the holdings. An HTTP failure such as 503 is
    // only recorded and the check goes on, while a network error or a sign-out ends the check
    // there, which is why those rows expect 0.
    struct Row {
        const char* name;
        std::optional<int> status; // the answer, or a network error
        std::string body;
        Standing standing;
        std::optional<int> accountStatus;
        std::optional<std::string> problem;
        int checks; // whether keeper.check() ran
    };
    const Row rows[] = {
        {"read", 200, computerBody, Standing::signedIn(thisComputer()), std::nullopt, std::nullopt, 1},
        {"status 503", 503, "", Standing::signedIn(), 503, std::nullopt, 1},
        {"network error", std::nullopt, "", Standing::signedIn(), std::nullopt,
         "Could not check with Vorlanti (Failed to connect to vorlanti.example). Trying again in 5 minutes.",
         0},
        {"signed out", 401, signedOutBody, Standing::signedOut(removedNote), std::nullopt, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        // The answer is chosen before the launch because the launch itself makes the request under
        // test.
        if (row.status) {
            w.service->answer(computerRoute, *row.status, row.body);
        } else {
            w.service->fail(computerRoute, networkError());
        }
        HelperApp& app = w.launch("cred");
        EXPECT_EQ(app.standing(), row.standing);
        EXPECT_EQ(app.cycle().accountStatus(), row.accountStatus);
        EXPECT_EQ(app.cycle().problem(), row.problem);
        EXPECT_EQ(w.checks(), row.checks);
        EXPECT_FALSE(app.cycle().running());
    }
}

TEST(CheckTask, AFailedCheckKeepsWhatTheLastOneFound) {
    World w;
    w.running.apps = {logic};
    // With Logic Pro open during the first check, the new build leaves a notice. That gives the
    // test three things a later failure must not wipe out: the time, the count and the notice.
    w.service->answer(pluginsRoute, 200, holdings("v1", {servedPlugin(w, "alpha", "Alpha", "b1")}));
    HelperApp& app = w.launch("cred");
    const auto firstChecked = app.cycle().lastChecked();
    ASSERT_EQ(app.cycle().held(), 1);
    ASSERT_TRUE(app.cycle().notice());

    // An answer set this way serves one request, so it is set again before each advance that
    // should fail.
    w.service->answer(pluginsRoute, 500);
    w.advance(300s);
    EXPECT_EQ(
        app.cycle().problem(),
        "Could not check with Vorlanti (the server answered HTTP status 500). Trying again in 5 minutes.");
    // The time of the last check moves only when a check gets through. The menu can so keep saying
    // how old its information is while the problem line tells of the failure.
    EXPECT_EQ(app.cycle().lastChecked(), firstChecked);
    EXPECT_EQ(app.cycle().held(), 1);
    EXPECT_TRUE(app.cycle().notice());
    // A new problem asks for the user's attention; the same one again does not.
    EXPECT_EQ(w.statusItem.attentions, 1);
    w.service->answer(pluginsRoute, 500);
    w.advance(300s);
    EXPECT_EQ(w.statusItem.attentions, 1);

    // Offline: the same, with the network's own words.
    w.service->fail(pluginsRoute, networkError());
    w.advance(300s);
    EXPECT_EQ(app.cycle().problem(),
              "Could not check with Vorlanti (Failed to connect to vorlanti.example). Trying "
              "again in 5 minutes.");
    EXPECT_EQ(app.cycle().lastChecked(), firstChecked);
    // The network error has a different text from the HTTP error before it, so it counts as a new
    // problem: the first failure made 1, its repetition added nothing, and this makes 2.
    EXPECT_EQ(w.statusItem.attentions, 2);

    // The next success clears the problem.
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    EXPECT_EQ(app.cycle().problem(), std::nullopt);
    EXPECT_EQ(app.cycle().lastChecked(), w.clock.now());
}

TEST(CheckTask, TheProblemNoteOfEachOutcome) {
    // What decides the wording is whether any plug-in failed. With failures the reasons follow
    // "Could not install everything" and a retry is promised; with reasons alone the plug-ins are
    // in place and no retry is mentioned. Several reasons are joined by "; ", and an outcome with
    // neither gives no note.
    struct Row {
        Outcome outcome;
        std::optional<std::string> note;
    };
    const Row rows[] = {
        {Outcome{}, std::nullopt},
        {Outcome{.changed = {"Alpha"}, .placed = {"b1"}}, std::nullopt},
        {Outcome{.failed = {"Alpha"}, .reasons = {"Alpha: its download failed"}},
         "Could not install everything: Alpha: its download failed. Trying again in 5 minutes."},
        {Outcome{.failed = {"Alpha", "Beta"}, .reasons = {"Alpha: x", "Beta: y"}},
         "Could not install everything: Alpha: x; Beta: y. Trying again in 5 minutes."},
        {Outcome{.reasons = {"the staging folder could not be tidied"}},
         "Every plugin is installed, but the staging folder could not be tidied."},
        {Outcome{.reasons = {"r", "s"}}, "Every plugin is installed, but r; s."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CheckCycle::problemOf(row.outcome), row.note);
    }
}

TEST(CheckTask, PlacedAndWithdrawnBuildsAreToldToTheUser) {
    World w;
    // First check: two plug-ins arrive while no music program is open: nothing to tell.
    w.service->answer(
        pluginsRoute, 200,
        holdings("v1", {servedPlugin(w, "alpha", "Alpha", "b1"), servedPlugin(w, "beta", "Beta", "c1")}));
    // This launch has no music program open, so two new builds arrive without a notification: no
    // running program could still be using an older build.
    HelperApp& app = w.launch("cred");
    EXPECT_EQ(app.cycle().held(), 2);
    EXPECT_TRUE(w.notifications.posted.empty());
    EXPECT_EQ(app.cycle().notice(), std::nullopt);
    EXPECT_EQ(app.cycle().problem(), std::nullopt);

    // Second check: a new build of Alpha and Beta withdrawn, with Logic Pro open: two notices, in that order.
    w.running.apps = {RunningApp{.identifier = "com.example.mail"}, logic};
    w.service->answer(
        pluginsRoute, 200,
        holdings("v2", {servedPlugin(w, "alpha", "Alpha", "b2")},
                 {R"({"plugin_id":"beta","name":"Beta","build_id":"c1","reason":"it was recalled"})"}));
    w.advance(300s);
    EXPECT_EQ(
        w.notifications.bodies(),
        (Strings{"A new build of Alpha is installed. Reopen Logic Pro to use it.",
                 "Vorlanti removed Beta from this Mac because it was recalled. Reopen Logic Pro now."}));
    // The menu has room for one notice and keeps the last one. Here that is the removal, since new
    // builds are announced before withdrawn ones.
    EXPECT_EQ(app.cycle().notice(), w.notifications.bodies().back());
    // Beta was withdrawn and no longer counts, and Alpha's new build took the place of its old
    // one: from 2 held down to 1.
    EXPECT_EQ(app.cycle().held(), 1);
    for (const auto& posted : w.notifications.posted) {
        EXPECT_EQ(posted.title, "Vorlanti");
        EXPECT_EQ(posted.identifier.size(), 36u);
    }
    // The two notifications come from one check, so their identifiers must differ for them to be
    // told apart.
    EXPECT_NE(w.notifications.posted[0].identifier, w.notifications.posted[1].identifier);

    // Third check: nothing changed and no music program open: the notice leaves the menu.
    w.running.apps = {};
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    EXPECT_EQ(app.cycle().notice(), std::nullopt);
    EXPECT_EQ(w.notifications.posted.size(), 2u);
}

TEST(CheckTask, APlugInThatCouldNotBePlacedBecomesTheProblemNote) {
    World w;
    // Listed, but its archive is not served.
    w.service->answer(pluginsRoute, 200,
                      holdings("v1", {R"({"plugin_id":"gamma","name":"Gamma","build_id":"g1",
                                          "downloads":{"au":"https://cdn.example/missing.zip"}})"}));
    HelperApp& app = w.launch("cred");
    ASSERT_TRUE(app.cycle().problem());
    // Only the two ends of the text are compared. The middle is the download's own error wording,
    // which this test does not fix.
    EXPECT_TRUE(app.cycle().problem()->starts_with("Could not install everything: Gamma: "))
        << *app.cycle().problem();
    EXPECT_TRUE(app.cycle().problem()->ends_with(". Trying again in 5 minutes.")) << *app.cycle().problem();
    // Unlike a check that could not reach the service, one that merely failed to place a plug-in
    // still counts as made, so the time moves on while the problem stands.
    EXPECT_EQ(app.cycle().lastChecked(), w.clock.now());
}

TEST(CheckTask, TheNoticeStaysWhileAMusicProgramIsOpen) {
    World w;
    w.running.apps = {logic};
    w.service->answer(pluginsRoute, 200, holdings("v1", {servedPlugin(w, "alpha", "Alpha", "b1")}));
    HelperApp& app = w.launch("cred");
    // A copy, so the later comparison is with the text as it was after the first check and not
    // with whatever the cycle holds by then.
    const std::optional<std::string> notice = app.cycle().notice();
    ASSERT_TRUE(notice);

    // Nothing new, Logic Pro still open: the user has not reopened it yet, so the notice stays.
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    EXPECT_EQ(app.cycle().notice(), notice);

    // Once no music program is open, the next check clears it.
    w.running.apps = {RunningApp{.identifier = "com.example.mail", .name = "Mail"}};
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    EXPECT_EQ(app.cycle().notice(), std::nullopt);
    // A notice that stays in the menu from check to check is not posted as a notification again.
    EXPECT_EQ(w.notifications.posted.size(), 1u);
}

TEST(CheckTask, TheRunningProgramsAreListedOnlyWhenANoticeIsPendingOrDue) {
    World w;
    w.running.apps = {logic};
    HelperApp& app = w.launch("cred");
    // Nothing placed, nothing withdrawn, no notice: the programs are not looked at.
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    EXPECT_EQ(w.running.lists, 0);

    // A new build: they are, as it installs (to pace it) and after it, to word the notice; and again at each
    // check while that notice stands.
    w.service->answer(pluginsRoute, 200, holdings("v2", {servedPlugin(w, "alpha", "Alpha", "b1")}));
    w.advance(300s);
    EXPECT_EQ(w.running.lists, 2);
    ASSERT_TRUE(app.cycle().notice());
    w.running.apps = {};
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    // This check looks once more because the notice was still standing, finds nothing open and
    // clears it: 2 becomes 3. The check after it has no notice left to judge, so the count stays
    // at 3.
    EXPECT_EQ(w.running.lists, 3);
    EXPECT_EQ(app.cycle().notice(), std::nullopt);
    w.service->answer(pluginsRoute, 304);
    w.advance(300s);
    EXPECT_EQ(w.running.lists, 3);
}

TEST(CheckTask, AWithdrawnBuildWhoseNewBuildArrivedIsReplaced) {
    World w;
    w.service->answer(pluginsRoute, 200, holdings("v1", {servedPlugin(w, "alpha", "Alpha", "b1")}));
    HelperApp& app = w.launch("cred");
    // Logic Pro is opened only after the first check. Build b1 therefore arrives silently, and
    // both notifications compared below come from the second check.
    w.running.apps = {logic};
    w.service->answer(
        pluginsRoute, 200,
        holdings("v2", {servedPlugin(w, "alpha", "Alpha", "b2")},
                 {R"({"plugin_id":"alpha","name":"Alpha","build_id":"b1","reason":"it crashed on load"})"}));
    w.advance(300s);
    // The withdrawn build is reported as replaced, not removed, because the same holdings bring b2
    // for that plug-in. The earlier test with Beta shows the other wording, where nothing takes
    // the old build's place.
    EXPECT_EQ(w.notifications.bodies(),
              (Strings{"A new build of Alpha is installed. Reopen Logic Pro to use it.",
                       "Vorlanti replaced Alpha because it crashed on load. Reopen Logic Pro now."}));
    EXPECT_EQ(app.cycle().held(), 1);
}

TEST(CheckTask, TheComputerRecordOfAReplacedKeeperIsNotApplied) {
    World w;
    w.service->hold(computerRoute);
    w.service->answer(computerRoute, 200,
                      R"({"computer_id":"c-0","name":"Old Laptop","account":"old@example.com"})");
    HelperApp& app = w.launch("cred-1");
    ASSERT_EQ(w.service->waiting(), 1);
    // A new credential while the old Keeper's check still waits for its computer record.
    app.signedIn("cred-2");
    w.service->release(computerRoute);
    w.settle();
    // Signed in without computer details: the late record belonged to the first credential and
    // must not fill in the standing of the second.
    EXPECT_EQ(app.standing(), Standing::signedIn());
    EXPECT_FALSE(app.cycle().running());
}

TEST(CheckTask, ASignOutAnswerDropsTheCredentialAndTheKeeper) {
    World w;
    HelperApp& app = w.launch("cred");
    w.service->answer(pluginsRoute, 401, signedOutBody);
    w.advance(300s);
    EXPECT_EQ(app.standing(), Standing::signedOut(removedNote));
    EXPECT_EQ(app.keeper(), nullptr);
    EXPECT_TRUE(w.keychains.items.empty());
    // The credential is removed from the keychain as well as from memory. If it stayed there, the
    // next launch would sign in with a credential that the service has already refused.
    EXPECT_EQ(w.keychains.calls, (Strings{"read", "remove"}));
    EXPECT_FALSE(app.cycle().running());
    EXPECT_EQ(w.statusItem.attentions, 1);
    // No sign-in starts by itself, and no trigger checks any more.
    EXPECT_EQ(w.service->count(codesRoute), 0);
    w.advance(300s);
    w.wake.woke();
    w.push.events.received();
    w.settle();
    // One check from the launch and the one that was signed out. The timer, the wake and the push
    // after that add nothing.
    EXPECT_EQ(w.checks(), 2);
    EXPECT_FALSE(app.cycle().followUp());
}

TEST(CheckTask, AnAnswerAboutAReplacedKeeperLeavesTheNewCredential) {
    World w;
    w.service->hold(pluginsRoute);
    HelperApp& app = w.launch("cred-1");
    // A new credential arrives while the old Keeper's check still runs.
    app.signedIn("cred-2");
    // The test puts the new credential into the keychain itself, since signedIn() alone does not
    // save it. The recorded calls below still show only the read from the launch.
    w.keychains.items[serviceBase] = "cred-2";
    // Holding the pointer lets the test prove identity: after the old check's sign-out answer the
    // application must still have this very Keeper, not an equal one made anew.
    const std::shared_ptr<Keeper> current = app.keeper();

    // The sign-out concerns cred-1. Acting on it without comparing Keepers would delete cred-2 and
    // sign the user out right after a successful sign-in.
    w.service->answer(pluginsRoute, 401, signedOutBody);
    w.service->release(pluginsRoute);
    w.settle();
    EXPECT_EQ(app.keeper(), current);
    EXPECT_EQ(app.standing(), Standing::signedIn());
    EXPECT_EQ(w.keychains.items[serviceBase], "cred-2");
    EXPECT_EQ(w.keychains.calls, Strings{"read"});
}

// Self-update

// The updater's "another build is ready" against what the application is doing: at once unless a check runs;
// after the check (however it ends) and before a follow-up asked for meanwhile; one restart for several
// readies during one check, the last one's.
TEST(Update, AReadyBuildStartsAtOnceOrOnceTheRunningCheckEnds) {
    enum class Doing { idle, checking, failingCheck, signingIn };
    struct Case {
        const char* name;
        Doing doing;
        int readies;
    };
    const Case cases[] = {
        {"idle", Doing::idle, 1},
        {"during a check", Doing::checking, 1},
        {"twice during a check", Doing::checking, 2},
        {"twice during a check that fails", Doing::failingCheck, 2},
        {"during a sign-in", Doing::signingIn, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.updater.setUp = true;
        const bool checking = c.doing == Doing::checking || c.doing == Doing::failingCheck;
        if (checking) {
            w.service->hold(pluginsRoute);
        }
        // A launch without a credential ends up in a running sign-in, which is just what the last
        // case needs. The others start with one, and where a check should be running the hold
        // above keeps it open.
        HelperApp& app =
            c.doing == Doing::signingIn ? w.launch() : w.launch(std::optional<std::string>("cred"));
        EXPECT_TRUE(app.updates());
        if (c.doing == Doing::signingIn) {
            ASSERT_TRUE(std::holds_alternative<Standing::SigningIn>(app.standing().value));
        }

        // One counter for each ready, so the test sees which of the actions ran and how often, not
        // just that something ran.
        std::vector<int> runs(static_cast<std::size_t>(c.readies), 0);
        std::optional<bool> checkingThen, followUpPendingThen;
        for (int i = 0; i < c.readies; ++i) {
            // The index is captured by value because the action may run long after the loop has
            // moved on. The two optionals record what the cycle was doing at the moment the
            // restart would happen.
            w.updater.ready([&, i] {
                ++runs[static_cast<std::size_t>(i)];
                checkingThen = app.cycle().running();
                followUpPendingThen = app.cycle().followUp();
            });
        }
        // With no check running the action has already run inside ready(). These cases hand over a
        // single one, so the expected list is {1}, and a sign-in under way does not delay it.
        if (!checking) {
            EXPECT_EQ(runs, std::vector<int>{1});
            EXPECT_FALSE(app.cycle().holding());
            continue;
        }
        // A follow-up check is asked for while the first runs.
        w.push.events.received();
        EXPECT_TRUE(app.cycle().holding());
        // While the check runs none of the actions may have run yet. A restart at this point would
        // cut an installation short.
        EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 0);

        if (c.doing == Doing::failingCheck) {
            w.service->answer(pluginsRoute, 500);
        }
        w.service->release(pluginsRoute);
        w.settle();
        // Only the last ready's action ran, once, after the check had ended and before the follow-up began.
        std::vector<int> expected(runs.size(), 0);
        // For two readies the expected list is {0, 1}: the later action replaces the earlier one,
        // so the application restarts once and into the newest build.
        expected.back() = 1;
        EXPECT_EQ(runs, expected);
        // Comparing the optional with false also fails when it was never set, so this line checks
        // both that the action ran and that the check was over by then.
        EXPECT_EQ(checkingThen, false);
        EXPECT_EQ(followUpPendingThen, true);
        EXPECT_FALSE(app.cycle().holding());
        // The follow-up asked for by the push still takes place after the action, since this
        // action only counts and does not really restart the application.
        EXPECT_EQ(w.checks(), 2);
    }
}

TEST(Update, TheCommandFollowsTheUpdater) {
    World w;
    w.updater.setUp = true;
    // The updater is set up but offers nothing yet, so the menu must leave the command out instead
    // of showing one that could not work.
    w.updater.offers = false;
    HelperApp& app = w.launch("cred");
    w.settle();
    auto titles = w.statusItem.titles();
    // PackageKit has not answered (or is not there): no command.
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Check for Updates…"), titles.end());

    w.updater.offers = true;
    const int refreshes = w.statusItem.refreshes;
    // The updater tells of its change through this event, and the menu is redrawn without being
    // opened first. Later changes to its fields in this test also take effect through it.
    w.updater.events.changed();
    EXPECT_GT(w.statusItem.refreshes, refreshes);
    w.statusItem.choose("Check for Updates…");
    EXPECT_EQ(w.updater.checks, 1);
    // While it runs the command is there but cannot be chosen.
    const std::vector<StatusMenu::Item> items = app.menu().items;
    const auto item = std::find_if(items.begin(), items.end(),
                                   [](const StatusMenu::Item& i) { return i.title == "Check for Updates…"; });
    ASSERT_NE(item, items.end());
    // An entry without an action is drawn but cannot be chosen. Choosing it a second time
    // therefore leaves the number of update checks at 1.
    EXPECT_FALSE(item->action);
    w.statusItem.choose("Check for Updates…");
    EXPECT_EQ(w.updater.checks, 1);

    w.updater.running = false;
    w.updater.outcome = UpdateResult{UpdateResult::Kind::failed, "its repository could not be reached"};
    w.updater.events.changed();
    titles = w.statusItem.titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(),
                        "Vorlanti Helper could not be updated: its repository could not be reached."),
              titles.end());
}

// Sign-in

TEST(SignIn, WithoutAHardwareIdentifierNothingReachesTheService) {
    World w;
    // Without the identifier there is nothing to send as hardware_id, so the sign-in ends before
    // any request is made. The window still comes forward to say why.
    w.machine.id.reset();
    HelperApp& app = w.launch();
    EXPECT_EQ(app.standing(),
              Standing::signedOut("This Mac did not give its hardware identifier, so it cannot sign in."));
    EXPECT_TRUE(w.window.shown);
    EXPECT_EQ(w.window.draws.back(), LinkScreen(app.standing(), app.words()));
    EXPECT_EQ(w.service->count(codesRoute), 0);
}

TEST(SignIn, WithoutAHardwareIdentifierARunningSignInGoesOn) {
    World w;
    HelperApp& app = w.launch();
    ASSERT_EQ(app.standing(), Standing::signingIn(signInCode()));
    w.machine.id.reset();
    // This second attempt fails for want of an identifier before it takes over from the first. It
    // changes the standing but leaves the earlier code and its polling alone, as the approval
    // below shows.
    app.signIn();
    EXPECT_EQ(app.standing(),
              Standing::signedOut("This Mac did not give its hardware identifier, so it cannot sign in."));
    EXPECT_EQ(w.service->count(codesRoute), 1);

    // The sign-in that was running still polls, and its approval still signs in.
    w.service->answer(tokenRoute, 200, R"({"access_token":"cred-9"})");
    w.advance(5s);
    EXPECT_EQ(w.service->count(tokenRoute), 1);
    EXPECT_EQ(w.makers.credentials, Strings{"cred-9"});
    EXPECT_NE(app.keeper(), nullptr);
}

TEST(SignIn, ALateKeychainReadDoesNotUndoASignInTheUserStarted) {
    World w;
    // The read is started by the launch but its answer is kept back, so for a while the
    // application knows neither that there is a credential nor that there is none.
    w.keychains.holdReads();
    HelperApp& app = w.launch("cred-old");
    EXPECT_EQ(app.keeper(), nullptr);
    // The keyring takes its time; meanwhile the user signs in from the menu.
    w.statusItem.choose("Sign In…");
    w.settle();
    ASSERT_EQ(app.standing(), Standing::signingIn(signInCode()));

    // The late read does find cred-old. Since the user has begun a sign-in by then, the result is
    // put aside: no Keeper is made from it and the code on screen stays valid.
    w.keychains.releaseReads();
    w.settle();
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode()));
    EXPECT_EQ(app.keeper(), nullptr);
    EXPECT_TRUE(w.makers.credentials.empty());
    EXPECT_EQ(w.service->count(codesRoute), 1);
}

TEST(SignIn, AKeychainThatCannotBeReadOpensNoSignInAndIsReadAgain) {
    World w;
    w.keychains.unreadable = true;
    // The credential is there but cannot be read. The application must tell this apart from an
    // empty keychain, which would have opened a sign-in page unasked.
    w.keychains.items[serviceBase] = "cred-kept";
    HelperApp& app = w.launch();
    // The credential may be there: no new sign-in opens by itself, and the menu says why.
    EXPECT_EQ(w.service->count(codesRoute), 0);
    EXPECT_TRUE(w.pages.opened.empty());
    EXPECT_EQ(app.standing(), Standing::signedOut());
    EXPECT_EQ(app.keychainNote(), app.keychainUnreadNote());
    EXPECT_EQ(w.statusItem.titles().at(0), "Sign In…");
    EXPECT_EQ(w.statusItem.titles().at(1), app.keychainUnreadNote());

    // Still locked at the next check: read again, nothing else.
    w.advance(300s);
    EXPECT_EQ(w.keychains.calls, (Strings{"read", "read"}));
    EXPECT_EQ(w.service->count(codesRoute), 0);

    // Unlocked, and the computer wakes: the kept credential signs in and the note goes.
    w.keychains.unreadable = false;
    w.wake.woke();
    w.settle();
    EXPECT_EQ(w.makers.credentials, Strings{"cred-kept"});
    EXPECT_EQ(app.keychainNote(), std::nullopt);
    EXPECT_EQ(w.checks(), 1);
    EXPECT_EQ(w.keychains.calls.size(), 3u);
}

TEST(SignIn, WithAKeychainThatCannotBeReadSignInStillWorks) {
    World w;
    w.keychains.unreadable = true;
    HelperApp& app = w.launch();
    w.statusItem.choose("Sign In…");
    w.settle();
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode()));
    EXPECT_TRUE(w.window.shown);
    // The user's sign-in is not undone by a later read.
    w.keychains.unreadable = false;
    w.keychains.items[serviceBase] = "cred-kept";
    w.wake.woke();
    w.advance(300s);
    // Once the user has started a sign-in, the wake and the timer no longer repeat the read, so
    // the one from the launch remains the only one and cred-kept is not picked up.
    EXPECT_EQ(w.keychains.calls, Strings{"read"});
    EXPECT_TRUE(w.makers.credentials.empty());
}

TEST(SignIn, ApprovalSignsInSavesTheCredentialAndChecksAtOnce) {
    World w;
    // Without a computer name the request falls back to a general word for the machine, "Mac"
    // here. The Linux counterpart is checked in the Words test.
    w.machine.computerName.reset();
    HelperApp& app = w.launch();
    EXPECT_EQ(bodyOf(w.service->requests(codesRoute).at(0))["name"], "Mac");

    w.service->answer(tokenRoute, 400, pending());
    w.service->answer(tokenRoute, 200, R"({"access_token":"cred-9"})");
    // One millisecond short of the code's 5-second interval there must be no poll, and the next
    // millisecond brings it. Together the two steps fix the wait exactly.
    w.advance(4999ms);
    EXPECT_EQ(w.service->count(tokenRoute), 0);
    w.advance(1ms);
    EXPECT_EQ(w.service->count(tokenRoute), 1);
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode()));
    // The poll sends the device code, which differs from the short code shown to the user. Mixing
    // the two up would leave each poll unanswerable.
    EXPECT_EQ(bodyOf(w.service->requests(tokenRoute).at(0)),
              (nlohmann::json{{"device_code", "dev-WXYZ-1234"}}));

    w.advance(5s);
    EXPECT_EQ(w.service->count(tokenRoute), 2);
    EXPECT_EQ(w.makers.credentials, Strings{"cred-9"});
    EXPECT_EQ(w.keychains.items[serviceBase], "cred-9");
    EXPECT_EQ(app.keychainNote(), std::nullopt);
    EXPECT_EQ(w.checks(), 1);
    EXPECT_EQ(app.standing(), Standing::signedIn(thisComputer()));
    // The open window followed the standing.
    EXPECT_EQ(w.window.draws.back(), LinkScreen(Standing::signedIn(), app.words()));
    // Polling is over.
    w.advance(60s);
    EXPECT_EQ(w.service->count(tokenRoute), 2);
}

TEST(SignIn, SigningInTwiceShowsOnlyTheSecondCode) {
    World w;
    // Holding the route keeps the first request unanswered while the second sign-in begins, so
    // both answers come in after the second one has taken over.
    w.service->hold(codesRoute);
    HelperApp& app = w.launch();
    ASSERT_EQ(w.service->waiting(), 1);
    w.service->answer(codesRoute, 201, codeBody("SECOND"));
    app.signIn();
    // Settling with a condition waits just until the second request has arrived. The held requests
    // must still be waiting at this point.
    w.settle([&] { return w.service->count(codesRoute) == 2; });
    w.service->release(codesRoute);
    w.settle();
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode("SECOND")));
    EXPECT_EQ(w.pages.opened, Strings{"https://vorlanti.example/link?code=SECOND"});
    // Looks through every drawing, not only the last, because the outdated first code must not
    // flash up even briefly.
    for (const LinkScreen& screen : w.window.draws) {
        EXPECT_NE(screen.code, std::optional<std::string>("WXYZ-1234"));
    }
}

TEST(SignIn, ACancelledSignInChangesNothingAfterwards) {
    // Each row is a different way for the first sign-in's poll to finish late. An approval is the
    // gravest: taking it would sign in and save a credential for a sign-in that the user has
    // already replaced.
    struct Row {
        const char* name;
        std::optional<int> status; // the late answer, or a network error
        std::string body;
    };
    const Row rows[] = {
        {"approval", 200, R"({"access_token":"late"})"},
        {"refusal", 400, R"({"error":"access_denied","error_description":"denied: No."})"},
        {"expiry", 400, R"({"error":"expired_token"})"},
        {"server error", 500, ""},
        {"network error", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        HelperApp& app = w.launch();
        // The first sign-in's poll is under way, and its answer will come however it is asked to stop.
        w.service->hold(tokenRoute, true);
        if (row.status) {
            w.service->answer(tokenRoute, *row.status, row.body);
        } else {
            w.service->fail(tokenRoute, networkError());
        }
        w.advance(5s);
        ASSERT_EQ(w.service->waiting(), 1);

        w.service->answer(codesRoute, 201, codeBody("SECOND"));
        app.signIn();
        w.settle([&] { return app.standing() == Standing::signingIn(signInCode("SECOND")); });
        // The counts are taken once the second code is on screen, so each further drawing or
        // showing could only come from the late answer.
        const std::size_t draws = w.window.draws.size();
        const int shows = w.window.shows;

        w.service->release(tokenRoute);
        w.settle([&] { return w.service->waiting() == 0; });
        EXPECT_EQ(app.standing(), Standing::signingIn(signInCode("SECOND")));
        EXPECT_EQ(app.keeper(), nullptr);
        EXPECT_TRUE(w.makers.credentials.empty());
        // Just the read from the launch: the late approval saved nothing to the keychain, and the
        // late refusals removed nothing.
        EXPECT_EQ(w.keychains.calls, Strings{"read"});
        EXPECT_EQ(w.window.draws.size(), draws);
        EXPECT_EQ(w.window.shows, shows);
    }
}

TEST(SignIn, SlowDownKeepsWaitingFiveSecondsLongerForTheRestOfTheSignIn) {
    World w;
    HelperApp& app = w.launch();
    const std::size_t draws = w.window.draws.size();
    w.service->answer(tokenRoute, 400, R"({"error":"slow_down"})");
    w.service->answer(tokenRoute, 400, R"({"error":"slow_down"})");

    // Each step is a stretch of time and the number of polls expected by its end. Added up, the
    // polls fall at 5, 15, 30 and 45 seconds: the wait grows from 5 to 10 to 15 seconds and then
    // stays there, because a plain pending answer does not shorten it again.
    const std::pair<std::chrono::milliseconds, int> steps[] = {
        {5s, 1},                // slow_down: 10 s from now on
        {9999ms, 1},            //
        {1ms, 2},               // slow_down: 15 s from now on
        {14999ms, 2}, {1ms, 3}, // pending
        {15s, 4},               // the longer wait stays
    };
    for (const auto& [by, polls] : steps) {
        w.advance(by);
        EXPECT_EQ(w.service->count(tokenRoute), polls);
    }
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode()));
    // A slow_down changes only the waiting time. Neither the standing nor the window shows it, so
    // nothing is drawn.
    EXPECT_EQ(w.window.draws.size(), draws);
}

TEST(SignIn, TheFirstPollWaitsTheCodesInterval) {
    // The middle row has a negative interval, which is replaced by 5 seconds. The last row is
    // exactly one day, the longest wait still accepted; a later test shows that one second more
    // ends the sign-in.
    struct Row {
        long long interval;
        std::chrono::milliseconds firstPoll;
    };
    const Row rows[] = {
        {7, 7s},
        {-3, 5s}, // no usable interval: RFC 8628's default
        {86400, 86400s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.interval);
        World w;
        w.service->answer(codesRoute, 201, codeBody("WXYZ-1234", row.interval));
        w.launch();
        // Stops one millisecond before the poll is due, then takes the last step separately, so
        // that a poll that comes too early and one that comes too late are both noticed.
        w.advance(row.firstPoll - 1ms);
        EXPECT_EQ(w.service->count(tokenRoute), 0);
        w.advance(1ms);
        EXPECT_EQ(w.service->count(tokenRoute), 1);
    }
}

TEST(SignIn, AnIntervalOfZeroPollsAgainAsSoonAsEachAnswerIsIn) {
    World w;
    w.service->answer(codesRoute, 201, codeBody("WXYZ-1234", 0));
    w.service->answer(tokenRoute, 400, pending());
    w.service->answer(tokenRoute, 400, pending());
    w.service->answer(tokenRoute, 200, R"({"access_token":"cred-0"})");
    HelperApp& app = w.launch();
    // The clock is not moved at all here. With an interval of zero the three polls follow one
    // another as the answers come in, and the condition waits for the Keeper that the third one
    // brings.
    w.settle([&] { return app.keeper() != nullptr; });
    EXPECT_EQ(w.service->count(tokenRoute), 3);
    EXPECT_EQ(w.makers.credentials, Strings{"cred-0"});
}

TEST(SignIn, AnIntervalLongerThanADayEndsTheSignIn) {
    World w;
    // 86401 seconds is one more than the day accepted in the table above. The sign-in ends before
    // its page is opened or a wait is started, since the code could not be polled in any useful
    // time.
    w.service->answer(codesRoute, 201, codeBody("WXYZ-1234", 86401));
    HelperApp& app = w.launch();
    EXPECT_EQ(app.standing(),
              Standing::signedOut("Could not reach Vorlanti (the server asked to wait 86401 seconds "
                                  "between polls, longer than any sign-in lasts). Sign in again."));
    EXPECT_TRUE(w.window.shown);
    EXPECT_TRUE(w.pages.opened.empty());
    EXPECT_EQ(w.clock.pending(), 1u); // only the check timer
}

TEST(SignIn, WaitingStepsRedrawTheOpenWindowOnlyWhenTheProblemChanges) {
    World w;
    HelperApp& app = w.launch();
    const Refusal problem("Approve it at https://vorlanti.example/approve.");
    const std::string problemBody = pending("Approve it at https://vorlanti.example/approve.");
    // Each step gives the service's answer and the number of redraws it should cause. What counts
    // is whether the problem differs from the one shown: none to none is 0, none to a problem is
    // 1, the same again is 0, and back to none is 1.
    const std::pair<std::string, int> steps[] = {
        {pending(), 0},   // the same standing
        {problemBody, 1}, // a new problem
        {problemBody, 0}, // the same problem
        {pending(), 1},   // the problem dropped
    };
    for (const auto& [body, redraws] : steps) {
        const std::size_t before = w.window.draws.size();
        w.service->answer(tokenRoute, 400, body);
        w.advance(5s);
        EXPECT_EQ(w.window.draws.size(), before + redraws) << body;
    }

    // With the window closed, a new problem changes the standing but neither draws nor opens the window.
    w.window.close();
    const std::size_t before = w.window.draws.size();
    const int shows = w.window.shows;
    w.service->answer(tokenRoute, 400, problemBody);
    w.advance(5s);
    // The standing has to follow although nothing is drawn, so that a window opened later shows
    // the problem at once.
    EXPECT_EQ(app.standing(), Standing::signingIn(signInCode(), problem));
    EXPECT_EQ(w.window.draws.size(), before);
    EXPECT_FALSE(w.window.shown);
    EXPECT_EQ(w.window.shows, shows);
}

TEST(SignIn, RefusedOrExpiredWithTheWindowClosedChangeOnlyTheStanding) {
    // A refusal with a description shows that description as Refusal words it. Without one the
    // bare error code is the note, and an expired code has a text of its own.
    struct Row {
        std::string body;
        std::string note;
    };
    const Row rows[] = {
        {R"({"error":"access_denied","error_description":"denied: Not this time."})",
         Refusal("denied: Not this time.").message},
        {R"({"error":"access_denied"})", "access_denied"},
        {R"({"error":"expired_token"})", "The sign-in code ran out. Sign in again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        World w;
        HelperApp& app = w.launch();
        w.window.close();
        const std::size_t draws = w.window.draws.size();
        const int shows = w.window.shows;
        w.service->answer(tokenRoute, 400, row.body);
        w.advance(5s);
        EXPECT_EQ(app.standing(), Standing::signedOut(row.note));
        EXPECT_FALSE(w.window.shown);
        // A user who closed the window is not interrupted by a refusal or an expiry. Failed
        // requests behave differently: the next test expects the window to come forward again.
        EXPECT_EQ(w.window.shows, shows);
        EXPECT_EQ(w.window.draws.size(), draws);
        // The sign-in is over.
        w.advance(60s);
        EXPECT_EQ(w.service->count(tokenRoute), 1);
    }
}

TEST(SignIn, AFailedRequestEndsTheSignInWithTheWindowForward) {
    struct Row {
        const char* name;
        std::string route;
        std::optional<int> status; // or a network error
        std::string note;
    };
    const Row rows[] = {
        {"code refused", codesRoute, 503,
         "Could not reach Vorlanti (the server answered HTTP status 503). Sign in again."},
        {"code unreachable", codesRoute, std::nullopt,
         "Could not reach Vorlanti (Failed to connect to vorlanti.example). Sign in again."},
        {"poll refused", tokenRoute, 500,
         "Could not reach Vorlanti (the server answered HTTP status 500). Sign in again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        // Set before the launch, because the code is requested during it. For the poll row it does
        // no harm to be early, since the answer waits for the first poll.
        if (row.status) {
            w.service->answer(row.route, *row.status);
        } else {
            w.service->fail(row.route, networkError());
        }
        HelperApp& app = w.launch();
        if (row.route == tokenRoute) {
            // The window the code brought forward was closed; the failure brings it back.
            w.window.close();
            w.advance(5s);
        }
        EXPECT_EQ(app.standing(), Standing::signedOut(row.note));
        EXPECT_TRUE(w.window.shown);
        EXPECT_EQ(w.window.draws.back(), LinkScreen(app.standing(), app.words()));

        // "Sign In Again" starts a new sign-in.
        const int codes = w.service->count(codesRoute);
        w.window.press("Sign In Again");
        w.settle();
        EXPECT_EQ(w.service->count(codesRoute), codes + 1);
        EXPECT_EQ(app.standing(), Standing::signingIn(signInCode()));
    }
}

TEST(SignIn, ARefusedKeychainWriteStillStartsTheCheckCycle) {
    World w;
    // The approval is valid even if the keychain will not store it. The credential then lives in
    // memory only, so this session works and the note warns that the next launch will ask again.
    w.keychains.refuseSaves = true;
    HelperApp& app = w.launch();
    w.service->answer(tokenRoute, 200, R"({"access_token":"cred-9"})");
    w.advance(5s);
    EXPECT_EQ(app.keychainNote(),
              "The keychain refused to keep this Mac's sign-in, so it will ask again next time.");
    EXPECT_NE(app.keeper(), nullptr);
    EXPECT_EQ(w.checks(), 1);
    EXPECT_TRUE(w.keychains.items.empty());

    // Signed out later, and signed in again with a keychain that keeps it: the note goes.
    w.service->answer(pluginsRoute, 401, signedOutBody);
    w.advance(300s);
    // Stops the test here if the sign-out did not happen, since the menu would then offer no "Sign
    // In…" and what follows would make no sense.
    ASSERT_EQ(app.keeper(), nullptr);
    w.keychains.refuseSaves = false;
    w.statusItem.choose("Sign In…");
    w.settle();
    w.service->answer(tokenRoute, 200, R"({"access_token":"cred-10"})");
    w.advance(5s);
    EXPECT_EQ(app.keychainNote(), std::nullopt);
    EXPECT_EQ(w.keychains.items[serviceBase], "cred-10");
}

// Push

TEST(Push, ATokenBeforeSignInWaitsForTheKeeper) {
    World w;
    HelperApp& app = w.launch();
    // The failure comes first so that the test can see a later registration take its note away,
    // even while there is no Keeper to send the token with.
    w.push.events.failed("offline");
    ASSERT_TRUE(app.pushNote());
    w.push.events.registered({0xab, 0x01, 0xff});
    w.settle();
    EXPECT_EQ(app.pushToken(), (std::vector<std::uint8_t>{0xab, 0x01, 0xff}));
    EXPECT_EQ(app.pushNote(), std::nullopt);
    // The token is kept but not sent, because a delivery needs the Keeper's credential in its
    // header.
    EXPECT_EQ(w.service->count(pushRoute), 0);

    w.service->answer(tokenRoute, 200, R"({"access_token":"cred-9"})");
    w.advance(5s);
    // Sign-in sends it; the first check, which finds it taken or still on its way, may send it once more.
    ASSERT_GE(w.service->count(pushRoute), 1);
    const Request sent = w.service->requests(pushRoute)[0];
    // Each byte becomes two lower-case hexadecimal digits: 0xab gives ab, 0x01 gives 01 with its
    // leading zero, and 0xff gives ff. Dropping that zero would yield ab1ff, a different token.
    EXPECT_EQ(bodyOf(sent), (nlohmann::json{{"token", "ab01ff"}}));
    EXPECT_EQ(sent.headers.value("Authorization"), "Bearer cred-9");
    EXPECT_TRUE(app.pushTokenTaken());
    EXPECT_EQ(app.pushNote(), std::nullopt);
}

TEST(Push, AFailedDeliveryIsRetriedAfterTheNextSuccessfulCheck) {
    World w;
    HelperApp& app = w.launch("cred");
    // The failure covers one delivery. The next attempt, whenever it comes, is accepted, so the
    // test can tell when that attempt is made.
    w.service->fail(pushRoute, networkError());
    w.push.events.registered({0x01});
    w.settle();
    EXPECT_EQ(app.pushNote(),
              "New plugins arrive at the next 5-minute check, since Vorlanti did not take this Mac's "
              "push token (Failed to connect to vorlanti.example).");
    EXPECT_FALSE(app.pushTokenTaken());

    // A failed check does not send it.
    w.service->answer(pluginsRoute, 500);
    // The check at this point fails with 500, and the count stays at 1: the retry hangs on a
    // successful check, not on the timer alone. The following advance brings that success and the
    // second delivery.
    w.advance(300s);
    EXPECT_EQ(w.service->count(pushRoute), 1);

    w.advance(300s);
    EXPECT_EQ(w.service->count(pushRoute), 2);
    EXPECT_TRUE(app.pushTokenTaken());
    EXPECT_EQ(app.pushNote(), std::nullopt);

    // Taken: later checks leave it alone.
    w.advance(300s);
    EXPECT_EQ(w.service->count(pushRoute), 2);
}

TEST(Push, ARefusedRegistrationLeavesANote) {
    World w;
    HelperApp& app = w.launch("cred");
    w.push.events.failed("no push service on this system");
    // On a Mac the note names Apple's push service and "this Mac". The Words test expects neutral
    // words for the same event on Linux.
    EXPECT_EQ(app.pushNote(),
              "New plugins arrive at the next 5-minute check, since Apple's push service refused "
              "this Mac (no push service on this system).");
    EXPECT_EQ(w.service->count(pushRoute), 0);
}

TEST(Words, TheApplicationsTextsAreInItsPlatformsWords) {
    // The expected screen is built from the Linux words directly instead of from app.words(), so
    // the test would fail if the application took the words of the wrong platform.
    const Words& linuxWords = Words::of(Platform::linuxDesktop);
    {
        World w;
        w.platform = Platform::linuxDesktop;
        w.machine.id.reset();
        HelperApp& app = w.launch();
        EXPECT_EQ(
            app.standing(),
            Standing::signedOut("This computer did not give its hardware identifier, so it cannot sign in."));
        EXPECT_EQ(w.window.draws.back(), LinkScreen(app.standing(), linuxWords));
        EXPECT_EQ(w.window.draws.back().heading, "Link this computer to Vorlanti");
    }
    {
        World w;
        w.platform = Platform::linuxDesktop;
        w.machine.computerName.reset();
        HelperApp& app = w.launch();
        EXPECT_EQ(bodyOf(w.service->requests(codesRoute).at(0))["name"], "Linux computer");
        w.push.events.failed("not registered");
        EXPECT_EQ(app.pushNote(),
                  "New plugins arrive at the next 5-minute check, since the push service refused "
                  "this computer (not registered).");
    }
}

TEST(Push, ANewKeeperSendsTheTokenAgain) {
    World w;
    HelperApp& app = w.launch("cred-1");
    w.push.events.registered({0x01});
    w.settle();
    ASSERT_TRUE(app.pushTokenTaken());

    // Keeps the second delivery waiting, so that the moment between the new credential and the
    // service's answer can be looked at.
    w.service->hold(pushRoute);
    app.signedIn("cred-2");
    // Taken by the service for the old credential only.
    EXPECT_FALSE(app.pushTokenTaken());
    w.service->release(pushRoute);
    w.settle();
    EXPECT_TRUE(app.pushTokenTaken());
    EXPECT_EQ(w.service->requests(pushRoute).back().headers.value("Authorization"), "Bearer cred-2");
}

TEST(Push, ADeliveryForAReplacedKeeperOrTokenChangesNothing) {
    const std::string refused = "New plugins arrive at the next 5-minute check, since Vorlanti did not take "
                                "this Mac's push token (the "
                                "server answered HTTP status 503).";
    // The first round replaces the Keeper and keeps the token, the second keeps the Keeper and
    // replaces the token. A delivery is current only if both still match, so each has to be tested
    // alone.
    for (bool newKeeper : {true, false}) {
        SCOPED_TRACE(newKeeper ? "a new Keeper" : "a new token");
        World w;
        HelperApp& app = w.launch("cred-1");
        // The first delivery waits at the service and will be taken; every later one is refused.
        const auto first = [](const Request& request) {
            return request.headers.value("Authorization") == "Bearer cred-1" &&
                   bodyOf(request) == nlohmann::json{{"token", "01"}};
        };
        // Answers by what the request holds and not by order, because the two deliveries overlap:
        // 204 for the first and 503 for the others.
        w.service->always(pushRoute, [first](const Request& request) {
            return Reply{"", Response{first(request) ? 204 : 503, {}}};
        });
        // Only requests that match are held. The second delivery passes straight through and is
        // refused while the first still waits, which turns the order of the answers round.
        w.service->hold(pushRoute, false, first);
        w.push.events.registered({0x01});
        w.settle();
        ASSERT_EQ(w.service->waiting(), 1);

        // Meanwhile the Keeper or the token is replaced, and that delivery is refused.
        if (newKeeper) {
            app.signedIn("cred-2");
        } else {
            w.push.events.registered({0x02});
        }
        // Waits for the refusal of the second delivery to show. A condition is needed because the
        // first delivery is still held and so the work cannot all be finished.
        w.settle([&] { return app.pushNote().has_value(); });
        ASSERT_EQ(app.pushNote(), refused);

        // The earlier delivery's success says nothing about the current Keeper and token.
        w.service->release(pushRoute);
        w.settle();
        // Accepting the late success would mark the current token as delivered, and it would then
        // not be sent again after the next check.
        EXPECT_FALSE(app.pushTokenTaken());
        EXPECT_EQ(app.pushNote(), refused);
    }
}

TEST(Push, ASignOutAnswerToTheTokenSignsOut) {
    World w;
    HelperApp& app = w.launch("cred");
    // The push route can report a removed computer just as a check can, and the result must be the
    // same: credential, Keeper and standing are all dropped without waiting for the next check.
    w.service->answer(pushRoute, 401, signedOutBody);
    w.push.events.registered({0x01});
    w.settle();
    EXPECT_EQ(app.standing(), Standing::signedOut(removedNote));
    EXPECT_EQ(app.keeper(), nullptr);
    EXPECT_TRUE(w.keychains.items.empty());
    EXPECT_FALSE(app.pushTokenTaken());
}

// Start at login from the menu

TEST(Menu, StartAtLoginFollowsTheLoginItem) {
    // A refusal leads the user to the system's settings. If those open, they take the place of a
    // note; if there are none, a note gives the reason. Both refused rows expect 1 because the
    // attempt to open them is what is counted.
    struct Row {
        const char* name;
        bool on;
        bool refuse;
        bool hasSettings;
        bool onAfter;
        std::optional<std::string> note;
        int settingsOpened;
    };
    const Row rows[] = {
        {"turned off", true, false, false, false, std::nullopt, 0},
        {"turned on", false, false, false, true, std::nullopt, 0},
        {"refused, with the system's settings", false, true, true, false, std::nullopt, 1},
        {"refused, without", false, true, false, false, "Start at Login could not be changed (not allowed).",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        w.machine.id.reset();
        // Marks the choice as made, so that the launch does not register the item itself and the
        // state set below is the one the menu starts from.
        w.settings.flags["loginItemChosen"] = true;
        HelperApp& app = w.launch();
        w.loginPlace.state->on = row.on;
        w.loginPlace.hasSettings = row.hasSettings;
        // Opens the menu afresh at each call, so it reports what a user would see now. No value
        // means that the entry is missing, which would fail the comparison with either state.
        auto shownOn = [&] {
            for (const auto& item : w.statusItem.open().items) {
                if (item.title == "Start at Login") {
                    return item.on;
                }
            }
            return std::optional<bool>();
        };
        EXPECT_EQ(shownOn(), row.on);
        w.loginPlace.state->refuse = row.refuse ? std::optional<std::string>("not allowed") : std::nullopt;
        w.statusItem.choose("Start at Login");
        EXPECT_EQ(w.loginPlace.state->on, row.onAfter);
        EXPECT_EQ(shownOn(), row.onAfter);
        EXPECT_EQ(app.loginNote(), row.note);
        EXPECT_EQ(w.loginPlace.settingsOpened, row.settingsOpened);
        // A later success clears a note.
        w.loginPlace.state->refuse.reset();
        w.statusItem.choose("Start at Login");
        EXPECT_EQ(app.loginNote(), std::nullopt);
    }
}

TEST(Menu, StartAtLoginThroughTheLaunchAgent) {
    World w;
    // With no login item of the system's own, the launch agent file is the state itself: the entry
    // is on while the file exists. Choosing it once deletes the file and choosing it again writes
    // it back.
    w.loginPlace.system = false;
    w.machine.id.reset();
    w.launch();
    const fs::path agentFile = w.home.root / "Library/LaunchAgents/com.vorlanti.Helper.plist";
    ASSERT_TRUE(fs::exists(agentFile)); // the first launch turned it on
    w.statusItem.choose("Start at Login");
    EXPECT_FALSE(fs::exists(agentFile));
    w.statusItem.choose("Start at Login");
    EXPECT_TRUE(fs::exists(agentFile));
}

TEST(Menu, WhileInViewTheCheckLineIsRedrawnAsItAgesAndNothingIsTimedOutOfView) {
    World w;
    HelperApp& app = w.launch("cred");
    ASSERT_TRUE(app.cycle().lastChecked());
    const std::size_t idle = w.clock.pending(); // the routine checks' timer
    // Reads what was last drawn and not what the menu would say if asked now. Only so can the test
    // see that the line was redrawn by itself.
    auto drawnCheckLine = [&] {
        for (const std::string& title : w.statusItem.drawn) {
            if (title.starts_with("Last checked")) {
                return title;
            }
        }
        return std::string("none");
    };

    w.advance(7s);
    w.statusItem.setOpen(true);
    EXPECT_EQ(drawnCheckLine(), "Last checked 7 seconds ago"); // at once, when it comes into view
    EXPECT_EQ(w.clock.pending(), idle + 1);
    // Adds up from the last check: 7 s and 51 s make 58 s, and another 7 s make 65 s, which reads
    // as 1 minute.
    w.advance(51s);
    EXPECT_EQ(drawnCheckLine(), "Last checked 58 seconds ago");
    w.advance(7s);
    EXPECT_EQ(drawnCheckLine(), "Last checked 1 minute ago");
    // Past the first minute, once a minute is enough.
    const int refreshes = w.statusItem.refreshes;
    // 65 s and 54 s make 119 s, still 1 minute, so a redraw would change nothing. The next second
    // reaches 120 s, and one redraw brings the line to 2 minutes.
    w.advance(54s);
    EXPECT_EQ(w.statusItem.refreshes, refreshes);
    w.advance(1s);
    EXPECT_EQ(drawnCheckLine(), "Last checked 2 minutes ago");
    EXPECT_EQ(w.statusItem.refreshes, refreshes + 1);

    // Out of view, nothing is timed for it, and the checks that run meanwhile still redraw it.
    w.statusItem.setOpen(false);
    EXPECT_EQ(w.clock.pending(), idle);
    w.advance(10min);
    EXPECT_EQ(w.clock.pending(), idle);
    // The clock is now at 720 s and the last timed check ran at 600 s. The line still reads 0
    // seconds because it was drawn as that check ended, and out of view nothing has redrawn it
    // since.
    EXPECT_EQ(drawnCheckLine(), "Last checked 0 seconds ago");
}

TEST(Menu, InViewWithoutACheckLineNothingIsTimed) {
    World w;
    w.launch();
    // Nobody is signed in, so there is no time of a last check whose age could grow. Opening the
    // menu must leave the number of waiting timers as it was.
    const std::size_t idle = w.clock.pending();
    w.statusItem.setOpen(true);
    EXPECT_EQ(w.clock.pending(), idle);
}

// An install reporting its progress while a check is held at the holdings.
TEST(Progress, TheLineFollowsTheInstallAtMostFourTimesASecondAndGoesWithTheCheck) {
    World w;
    // The check is stopped at the holdings, so no real installation reports anything. The progress
    // lines in this test come only from the reports that it makes itself.
    w.service->hold(pluginsRoute);
    HelperApp& app = w.launch("cred");
    ASSERT_TRUE(app.cycle().running());
    // Decimal megabytes, as the menu counts them: 1'200 of them read as 1.2 GB.
    constexpr std::uint64_t MB = 1'000'000;
    auto report = [&](std::uint64_t done,
                      InstallProgress::Phase phase = InstallProgress::Phase::downloading) {
        app.cycle().progress().report(
            {.pluginName = "Driftwood Delay", .phase = phase, .done = done, .total = 1'200 * MB});
    };
    auto lines = [&] {
        Strings found;
        for (const std::string& title : w.statusItem.drawn) {
            if (title.starts_with("Installing")) {
                found.push_back(title);
            }
        }
        return found;
    };

    report(340 * MB);
    w.settle();
    EXPECT_EQ(lines(), Strings{"Installing Driftwood Delay: 340 MB of 1.2 GB"});
    const Strings titles = w.statusItem.titles();
    // Fixes the place as well as the text: the line comes directly below the one about the last
    // check.
    EXPECT_EQ(*(std::find(titles.begin(), titles.end(), "Not checked yet") + 1),
              "Installing Driftwood Delay: 340 MB of 1.2 GB");

    // A report that reads the same changes nothing; one that does not waits for its quarter second, and
    // then the latest shows.
    int refreshes = w.statusItem.refreshes;
    // 340,000,999 bytes still read as 340 MB, so there is nothing new to draw and no refresh is
    // spent.
    report(340 * MB + 999);
    w.settle();
    EXPECT_EQ(w.statusItem.refreshes, refreshes);
    // Two reports within the same quarter second. The 341 MB of the first is never drawn: when the
    // 250 ms are over, only the latest value, 343 MB, appears.
    report(341 * MB);
    report(343 * MB);
    w.settle();
    EXPECT_EQ(lines(), Strings{"Installing Driftwood Delay: 340 MB of 1.2 GB"});
    w.advance(249ms);
    EXPECT_EQ(w.statusItem.refreshes, refreshes);
    w.advance(1ms);
    EXPECT_EQ(lines(), Strings{"Installing Driftwood Delay: 343 MB of 1.2 GB"});
    EXPECT_EQ(w.statusItem.refreshes, refreshes + 1);

    // A fast download, from another thread: a new line every 10 ms for 2 seconds is drawn 8 times.
    refreshes = w.statusItem.refreshes;
    for (std::uint64_t step = 1; step <= 200; ++step) {
        // Reports come from another thread, as they would from a worker. Joining it before the
        // clock moves makes sure that each report is in before its 10 ms pass, which keeps the
        // count exact.
        std::thread([&] { report((343 + step) * MB); }).join();
        w.advance(10ms);
    }
    // 200 steps of 10 ms are 2 seconds, and at one drawing in 250 ms that makes 8. The last report
    // is 343 + 200 = 543 MB, which shows after one more quarter second.
    EXPECT_EQ(w.statusItem.refreshes - refreshes, 8);
    w.advance(250ms);
    EXPECT_EQ(lines(), Strings{"Installing Driftwood Delay: 543 MB of 1.2 GB"});

    report(600 * MB, InstallProgress::Phase::unpacking);
    w.advance(250ms);
    EXPECT_EQ(lines(), Strings{"Installing Driftwood Delay: unpacking 600 MB of 1.2 GB"});

    // The check ends: the line goes, and a late report does not bring it back.
    w.service->release(pluginsRoute);
    w.settle([&] { return !app.cycle().running(); });
    EXPECT_EQ(lines(), Strings{});
    // A worker may still report after its check has ended. Taking that report would leave a line
    // in the menu with no running check to remove it.
    report(700 * MB);
    w.advance(1s);
    EXPECT_EQ(lines(), Strings{});
    EXPECT_FALSE(app.cycle().installing());
}

// Serves archives a piece at a time, each only once the test lets it through, with the length told ahead as
// a server tells it.
class PacedDownloads : public Downloads {
public:
    // The size of one step in bytes. An archive of a little over 6,000,000 bytes so needs seven
    // permits, the last one for the small remainder.
    static constexpr std::size_t piece = 1'000'000;

    // Adds permits from the test's thread. They add up and stay, so some may be given before the
    // download asks, and giving more than are needed does no harm.
    void allow(int pieces) {
        std::lock_guard lock(mutex_);
        allowed_ += pieces;
        changed_.notify_all();
    }
    // Runs on the thread that downloads. It fetches the whole reply first, then hands it to the
    // sink piece by piece and takes one permit before each piece, so the test decides how far the
    // download has come.
    Response sendInto(const Request& request, BodySink& sink, std::stop_token stop) override {
        Reply reply = send(request, stop);
        // Added before the sink sees the reply, since the total in the progress line has to be
        // known before the first byte: "0 bytes of 6.0 MB".
        reply.response.headers.add("Content-Length", std::to_string(reply.body.size()));
        // A sink that turns the reply down gets no body, and no permit is used up.
        if (!sink.accept(reply.response)) {
            return reply.response;
        }
        for (std::size_t at = 0; at < reply.body.size(); at += piece) {
            {
                // The lock covers only the waiting and the counting. It is released before the
                // piece is written, so allow() is not held up by a slow write.
                std::unique_lock lock(mutex_);
                // The wait returns the value of its condition, so false means that a stop was
                // asked for while no permit was there. The exception then ends a download that
                // would otherwise wait on the test forever.
                if (!changed_.wait(lock, stop, [&] { return allowed_ > 0; })) {
                    throw Cancelled();
                }
                --allowed_;
            }
            // substr() cuts the last piece to what is left. An empty body never enters the loop,
            // so nothing is written for it.
            sink.write(std::string_view(reply.body).substr(at, piece));
        }
        return reply.response;
    }

private:
    std::mutex mutex_;
    // The _any variant is needed because its wait accepts a stop token, which
    // std::condition_variable's does not.
    std::condition_variable_any changed_;
    // Guarded by mutex_, since the test adds to it while the download takes from it. Starting at
    // zero holds the download before its first byte.
    int allowed_ = 0;
};

// Holds Driftwood Delay, its resources `impulses` bytes long, behind a download that waits on the test, and
// launches the application without waiting for the pool to settle.
std::shared_ptr<PacedDownloads> holdPacedDriftwood(World& w, std::size_t impulses) {
    // Returned to the test, which needs it to let pieces through. The World shares it as its
    // download server, so it has to be in place before the application is made.
    auto paced = std::make_shared<PacedDownloads>();
    w.home.downloads = paced;
    std::vector<ZipEntry> entries = bundle("DriftwoodDelay.component", "b1");
    // The bundle alone is small. This file gives the archive its size, so that the progress line
    // has something to count.
    entries.push_back({.name = "DriftwoodDelay.component/Contents/Resources/Impulses.bin",
                       .data = std::string(impulses, 'i')});
    const std::string address = "https://cdn.example/driftwood-b1.zip";
    paced->serve(address, zipOf(entries));
    w.service->always(pluginsRoute, 200,
                      R"({"version":"v1","plugins":[{"plugin_id":"driftwood","name":"Driftwood Delay",)"
                      R"("build_id":"b1","downloads":{"au":")" +
                          address + R"("}}]})");
    // The credential goes straight into the keychain and the application is made and launched in
    // separate steps, because the download cannot finish until the test calls allow().
    w.keychains.items[serviceBase] = "cred";
    w.make().launch();
    return paced;
}

// Waits for the pool's work, moving the clock on meanwhile so that a line held back for its turn shows.
bool until(World& w, const std::function<bool()>& done) {
    // The limit is in real time, since the work runs on real threads, while the application's
    // clock moves 50 ms a round. Five rounds are the quarter second that a held-back line waits
    // for. A very long wait of 6000 rounds would also reach the 300-second check timer.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        // Lets results that worker threads have posted to this thread be handled. Without it the
        // application would not notice that its work is done.
        QCoreApplication::processEvents();
        w.clock.advance(50ms);
        std::this_thread::sleep_for(1ms);
    }
    // Asks once more, so that work finished in the very last round still counts, and the caller
    // gets false only if the condition really does not hold.
    return done();
}

// The menu's line that begins with `beginning`, or "none".
std::string lineStarting(World& w, const std::string& beginning) {
    // Reads the menu as it would be built now. The tests that care about redrawing look at
    // statusItem.drawn instead.
    for (const std::string& title : w.statusItem.titles()) {
        if (title.starts_with(beginning)) {
            return title;
        }
    }
    return "none";
}

TEST(Progress, TheMenuShowsAPacedDownloadAndDropsTheLineAfterIt) {
    World w;
    const std::shared_ptr<PacedDownloads> paced = holdPacedDriftwood(w, 6'000'000);
    HelperApp& app = w.app();
    auto installLine = [&] { return lineStarting(w, "Installing"); };

    EXPECT_TRUE(until(w, [&] { return installLine() == "Installing Driftwood Delay: 0 bytes of 6.0 MB"; }))
        << installLine();
    // It tells of each further mebibyte.
    paced->allow(4);
    EXPECT_TRUE(until(w, [&] { return installLine() == "Installing Driftwood Delay: 4.0 MB of 6.0 MB"; }))
        << installLine();
    const Strings titles = w.statusItem.titles();
    EXPECT_EQ(*(std::find(titles.begin(), titles.end(), "Not checked yet") + 1),
              "Installing Driftwood Delay: 4.0 MB of 6.0 MB");

    // Far more permits than pieces remain, so the rest of the download runs through without
    // further help from the test.
    paced->allow(100);
    ASSERT_TRUE(until(w, [&] { return !app.cycle().running(); }));
    EXPECT_EQ(installLine(), "none");
    EXPECT_EQ(w.statusItem.drawn, w.statusItem.titles()); // drawn as it is now
    EXPECT_TRUE(fs::exists(w.home.component("DriftwoodDelay.component/Contents/Resources/Impulses.bin")));
    w.settle();
}

// While a music program is open, every write of the install waits its turn at the rate of the settings, and
// the line says why the install takes its time; the pace ends with the install.
TEST(Progress, WhileAMusicProgramIsOpenTheInstallGoesGentlyAndSaysSo) {
    World w;
    // The program has no identifier here, only a process name with a version in it. It must still
    // be recognised as a music program and appear in the line simply as Ardour.
    w.running.apps = {{.name = "ardour-7.3.0~ds0"}};
    w.settings.values[GentleInstalls::rateKey] = "48";
    const std::shared_ptr<PacedDownloads> paced = holdPacedDriftwood(w, 3'000'000);
    HelperApp& app = w.app();
    auto installLine = [&] { return lineStarting(w, "Installing"); };

    EXPECT_TRUE(until(w, [&] {
        return installLine() == "Installing Driftwood Delay gently while Ardour is open: 0 bytes of 3.0 MB";
    })) << installLine();
    // The setting of 48 is in units of 2^20 bytes, so the pace is 48 × 1,048,576 = 50,331,648
    // bytes. After the check it has no rate any more, so later work is not slowed down.
    EXPECT_EQ(app.cycle().gentle().pace()->rate(), std::optional<std::uint64_t>(48u << 20));

    paced->allow(100);
    ASSERT_TRUE(until(w, [&] { return !app.cycle().running(); }));
    EXPECT_EQ(app.cycle().gentle().pace()->rate(), std::nullopt);
    EXPECT_TRUE(fs::exists(w.home.component("DriftwoodDelay.component/Contents/Resources/Impulses.bin")));
    w.settle();
}

// Downloads whose answers tell their length, as real servers do.
class SizedDownloads : public Downloads {
public:
    // Calls the base class by name for the reply itself and adds only the length. The size of an
    // archive can so be learnt from the headers without receiving the body.
    Reply send(const Request& request, std::stop_token stop) override {
        Reply reply = Downloads::send(request, stop);
        reply.response.headers.add("Content-Length", std::to_string(reply.body.size()));
        return reply;
    }
};

// On a metered connection a download of more than 50 MB waits, in a line of its own, neither placed nor
// failed, until a check finds the connection unmetered; the settings can let it go at once.
TEST(Metered, ALargeDownloadWaitsForAnUnmeteredConnectionUnlessTheSettingsSayNot) {
    // Random bytes hardly compress, so the archive stays above 50 MB whatever the zip does. A file
    // of equal bytes could shrink to almost nothing and be installed at once.
    std::string noise(51'000'000, '\0');
    // The fixed seed gives the same bytes in each run, so the archive does not vary from one run
    // to the next.
    std::mt19937_64 random(7);
    // Fills eight bytes at a time. 51,000,000 divides by 8 without a remainder, so the last word
    // ends exactly at the end of the buffer.
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(noise.data() + i, &word, 8);
    }
    std::vector<ZipEntry> entries = bundle("BigReverb.component", "b1");
    entries.push_back({.name = "BigReverb.component/Contents/Resources/Impulses.bin", .data = noise});
    // Built once, outside the loop, because making an archive of this size is the slow part and
    // both rounds can serve the same one.
    const std::string archive = zipOf(entries);
    const std::string plugin = R"({"plugin_id":"big","name":"Big Reverb","build_id":"b1","downloads":{"au":")"
                               R"(https://cdn.example/big.zip"}})";
    const auto waitingLine = [](World& w) { return lineStarting(w, "Waiting"); };

    for (const bool deferring : {true, false}) {
        SCOPED_TRACE(deferring ? "deferring" : "the settings let it go");
        World w;
        auto downloads = std::make_shared<SizedDownloads>();
        downloads->serve("https://cdn.example/big.zip", archive);
        w.home.downloads = downloads;
        w.network.isMetered = true;
        if (!deferring) {
            w.settings.values["deferOnMetered"] = "false";
        }
        // The same holdings answer each check, since the plug-in has to be offered again until the
        // connection allows it.
        w.service->always(pluginsRoute, 200, holdings("v1", {plugin}));
        HelperApp& app = w.launch("cred");
        if (!deferring) {
            // With the setting at "false" the metered connection makes no difference: the plug-in
            // is in place after the first check and nothing is left waiting.
            EXPECT_EQ(app.cycle().waiting(), std::vector<Outcome::Deferred>{});
            EXPECT_TRUE(fs::exists(w.home.component("BigReverb.component")));
            continue;
        }
        EXPECT_EQ(waitingLine(w), "Waiting for an unmetered connection to install Big Reverb (51 MB)");
        // Waiting is not a failure, so the menu shows the line about it but no problem and no
        // promise to try again.
        EXPECT_EQ(app.cycle().problem(), std::nullopt);
        EXPECT_FALSE(fs::exists(w.home.component("BigReverb.component")));
        EXPECT_EQ(downloads->asked().size(), 1u) << "only the size was asked for";

        w.advance(300s); // still metered: it waits on
        EXPECT_EQ(waitingLine(w), "Waiting for an unmetered connection to install Big Reverb (51 MB)");
        // Nothing happens at the moment the connection changes. The next timed check finds it
        // unmetered, installs the plug-in and drops the line.
        w.network.isMetered = false;
        w.advance(300s);
        EXPECT_EQ(waitingLine(w), "none");
        EXPECT_TRUE(fs::exists(w.home.component("BigReverb.component")));
    }
}

// The menu and the window

TEST(Menu, ShowsTheApplicationsState) {
    World w;
    w.running.apps = {logic};
    w.service->answer(pluginsRoute, 200, holdings("v1", {servedPlugin(w, "alpha", "Alpha", "b1")}));
    HelperApp& app = w.launch("cred");
    // 90 s is well short of the 300-second timer, so the line speaks of the check made at launch.
    // Its text is worked out by relativePhrase() from the same two times that the menu has.
    w.advance(90s);
    // The whole menu in its order, with "-" for a separator. No problem line and no update command
    // appear, since there is neither a problem nor an updater set up.
    EXPECT_EQ(w.statusItem.titles(),
              (Strings{"ana@example.com", "This computer: Studio Laptop",
                       "Last checked " + relativePhrase(*app.cycle().lastChecked(), w.clock.now()),
                       "Holds 1 plugin", "A new build of Alpha is installed. Reopen Logic Pro to use it.",
                       "-", "Open Vorlanti", "Start at Login", "-", "Quit Vorlanti Helper"}));
    EXPECT_GT(w.statusItem.refreshes, 0);
}

TEST(Menu, CommandsReachTheirActions) {
    World w;
    w.updater.setUp = true;
    HelperApp& app = w.launch();
    const Standing signingIn = app.standing();
    const auto titles = w.statusItem.titles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Check for Updates…"), titles.end());

    // The launch has already opened the sign-in page by itself. Clearing the list leaves only the
    // pages that the two commands open.
    w.pages.opened.clear();
    w.statusItem.choose("Open the Sign-In Page");
    w.statusItem.choose("Open Vorlanti");
    EXPECT_EQ(w.pages.opened, (Strings{"https://vorlanti.example/link?code=WXYZ-1234", serviceBase}));
    // Opening a page again must not begin a new sign-in, or the code that the user is typing would
    // become worthless.
    EXPECT_EQ(app.standing(), signingIn);

    w.statusItem.choose("Check for Updates…");
    EXPECT_EQ(w.updater.checks, 1);
}

TEST(Menu, WithoutSelfUpdateThereIsNoUpdateCommand) {
    World w;
    w.machine.id.reset();
    w.launch();
    const auto titles = w.statusItem.titles();
    EXPECT_EQ(std::find(titles.begin(), titles.end(), "Check for Updates…"), titles.end());
    // "Sign In…" is what the signed-out menu offers; choosing it starts a sign-in.
    w.machine.id = "HW-0001";
    w.statusItem.choose("Sign In…");
    w.settle();
    EXPECT_EQ(w.service->count(codesRoute), 1);
}

TEST(LinkWindow, ButtonsActAndReopeningShowsTheCurrentStanding) {
    World w;
    HelperApp& app = w.launch("cred");
    EXPECT_FALSE(w.window.shown);

    app.reopen();
    EXPECT_TRUE(w.window.shown);
    EXPECT_EQ(w.window.draws.back(), LinkScreen(Standing::signedIn(thisComputer()), app.words()));
    // An equal standing draws nothing.
    const std::size_t draws = w.window.draws.size();
    // Setting the same standing again is a common case, since each check may confirm it. Comparing
    // first saves the open window a needless redraw.
    app.setStanding(Standing::signedIn(thisComputer()));
    EXPECT_EQ(w.window.draws.size(), draws);

    w.window.press("Done");
    EXPECT_FALSE(w.window.shown);
    // Hidden, the window is neither drawn nor shown when the standing changes; reopening draws the new one.
    app.setStanding(Standing::signedOut("a note"));
    EXPECT_EQ(w.window.draws.size(), draws);
    EXPECT_FALSE(w.window.shown);
    app.reopen();
    EXPECT_TRUE(w.window.shown);
    // One showing for each reopen(). The change of standing in between added none, because the
    // user had closed the window with "Done".
    EXPECT_EQ(w.window.shows, 2);
    EXPECT_EQ(w.window.draws.back(), LinkScreen(Standing::signedOut("a note"), app.words()));
}

TEST(LinkWindow, TheSignInScreensButtonsOpenTheirPages) {
    World w;
    // The address for the remove button is taken from the service's own message, so the first page
    // expected below is the one named in this text.
    w.service->answer(
        tokenRoute, 400,
        pending("device-limit: Too many computers. Remove one at https://vorlanti.example/computers"));
    HelperApp& app = w.launch();
    w.advance(5s);
    // Stops here unless the problem has added its second button, since the presses below rely on
    // both being there.
    ASSERT_EQ(w.window.draws.back().buttons.size(), 2u);
    w.pages.opened.clear();
    w.window.press("Remove a Computer…");
    w.window.press("Open the Page Again");
    EXPECT_EQ(w.pages.opened, (Strings{"https://vorlanti.example/computers",
                                       "https://vorlanti.example/link?code=WXYZ-1234"}));
    // Both buttons only open pages. The sign-in goes on waiting, so it can still be approved once
    // a computer has been removed.
    EXPECT_TRUE(std::holds_alternative<Standing::SigningIn>(app.standing().value));
}

} // namespace
} // namespace vorlanti
