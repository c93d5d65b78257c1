/*
 * Checks the status menu by building a state, making a StatusMenu from it and comparing the
 * resulting items with a list written out by hand. A menu has two parts: the lines that belong to
 * the standing come first, then the notes and the fixed commands, which tail() builds for the
 * expected side. Tests that care about the second part count the items of the first and skip them.
 * The current time is a field of the state, so the wording of ages and the moment of the next
 * change can be checked to the millisecond without waiting.
 */
#include "model_values.h"
#include "models/status_menu.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace vorlanti {

// Readable failures: one line per item.
void PrintTo(const StatusMenu::Item& item, std::ostream* out) {
    // GoogleTest finds this function through the namespace of Item, so it has to stay in vorlanti
    // and outside the unnamed namespace below. A separator prints as dashes alone.
    if (item.separator) {
        *out << "----";
        return;
    }
    *out << '"' << item.title << '"';
    // The action is an enumeration, so its number is printed.
    if (item.action)
        *out << " action " << static_cast<int>(*item.action);
    // Three cases: an item without an on state prints nothing here, while one that is switched off
    // prints "off".
    if (item.on)
        *out << (*item.on ? " on" : " off");
    if (item.url)
        *out << " url " << item.url->absoluteString();
    if (!item.key.empty())
        *out << " key " << item.key;
}

namespace {

using namespace vorlanti::test;
using namespace std::chrono_literals;
using Item = StatusMenu::Item;
using Action = StatusMenu::Item::Action;

// A fixed moment that state() puts into each state, so that now - 5min is exactly five minutes old
// on every run.
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

// The items below the standing's own: the notes given, then the fixed commands.
std::vector<Item> tail(std::vector<std::string> notes = {}, bool loginOn = false, bool updates = false) {
    std::vector<Item> items;
    // The notes were passed by value, so their text can be moved out.
    for (std::string& note : notes)
        items.push_back(Item::info(std::move(note)));
    // The separator is there even without notes. With the default arguments the result has five
    // items: separator, link, login, separator, quit.
    items.push_back(Item::line());
    items.push_back(Item::link("Open Vorlanti", url("https://vorlanti.example/")));
    Item login = Item::command("Start at Login", Action::toggleLogin);
    // Set even when false, because an item that is off is not equal to one with no on state.
    login.on = loginOn;
    items.push_back(login);
    // Belongs between the login item and the second separator; the test of the running update
    // relies on that place.
    if (updates)
        items.push_back(Item::command("Check for Updates…", Action::checkForUpdates));
    items.push_back(Item::line());
    Item quit = Item::command("Quit Vorlanti Helper", Action::quit);
    quit.key = "q";
    items.push_back(quit);
    return items;
}

// Lets an expected menu be written as the standing's own lines + tail(). The head is a copy, so
// lists shared between cases, such as codeLines, stay unchanged.
std::vector<Item> operator+(std::vector<Item> head, const std::vector<Item>& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// Sets the standing, the website and the time, and leaves the other fields at their defaults. A
// signed-in menu made from this alone reads "Not checked yet" and "Holds 0 plugins".
StatusMenu::State state(Standing standing) {
    StatusMenu::State s;
    s.standing = std::move(standing);
    s.website = url("https://vorlanti.example/");
    s.now = now;
    return s;
}

// Compares the full menu for each kind of standing, so an extra line fails as well as a missing
// one.
TEST(StatusMenu, ItemsOfEveryStanding) {
    const Item signIn = Item::command("Sign In…", Action::signIn);
    const std::vector<Item> codeLines{
        Item::info("Your code: WXYZ-1234"),
        Item::info("Approve it on the website if it shows the same code."),
        Item::link("Open the Sign-In Page", url("https://vorlanti.example/link?code=WXYZ-1234")),
    };
    // The wording while no answer from the server is known. With accountStatus set to 503, as
    // busy() does, the same line names that number instead.
    const Item notRead = Item::info("Account not read yet; trying again at the next check");

    // What only a signed-in standing shows, to see that the other standings leave it out.
    auto busy = [](Standing standing) {
        // Every field is filled in whatever the standing is, so the same values serve both the
        // cases that must show them and the cases that must not.
        StatusMenu::State s = state(std::move(standing));
        s.accountStatus = 503;
        s.lastChecked = now - 5min;
        s.held = 3;
        s.notice = "A new build of Echo is installed. Reopen Logic Pro to use it.";
        s.checkProblem = "Could not check with Vorlanti (timed out). Trying again in 5 minutes.";
        s.installing =
            InstallProgress{.pluginName = "Driftwood Delay", .done = 340'000'000, .total = 1'200'000'000};
        return s;
    };
    // Changes a copy of a state inside an expression, so that a table entry can differ from a
    // common state in a field or two.
    auto with = [](StatusMenu::State s, auto change) {
        change(s);
        return s;
    };

    struct Case {
        const char* what;
        StatusMenu::State state;
        std::vector<Item> items;
    };
    // The signed-in cases also fix the order of lines: account and computer, last check,
    // installation, plugins held, notice, check problem. Once the computer is known, the 503 is no
    // longer mentioned. A sign-in problem is shown without the code before its colon, so "pending:
    // Waiting for the account owner." loses "pending: ", and a web address in it adds a link item.
    const Case cases[] = {
        {"signed out, no note", state(Standing::signedOut()), std::vector{signIn} + tail()},
        {"signed out, a note", state(Standing::signedOut("This Mac was removed.")),
         std::vector{Item::info("This Mac was removed."), signIn} + tail()},
        {"signed out, the signed-in lines set", busy(Standing::signedOut()), std::vector{signIn} + tail()},
        {"signing in, no problem", state(Standing::signingIn(code())), codeLines + tail()},
        {"signing in, problem without a link", busy(Standing::signingIn(code(), withoutLink())),
         codeLines + std::vector{Item::info("Waiting for the account owner.")} + tail()},
        {"signing in, problem with a link", state(Standing::signingIn(code(), withLink())),
         codeLines +
             std::vector{Item::info("Too many computers. Remove one at https://vorlanti.example/computers"),
                         Item::link("Remove a Computer…", url("https://vorlanti.example/computers"))} +
             tail()},
        {"signed in, nothing known yet", state(Standing::signedIn()),
         std::vector{notRead, Item::info("Not checked yet"), Item::info("Holds 0 plugins")} + tail()},
        {"signed in, details refused, one plugin",
         with(busy(Standing::signedIn()),
              [](StatusMenu::State& s) {
                  // One is the count that needs the singular, "Holds 1 plugin".
                  s.held = 1;
                  // Without a notice its line goes away altogether and leaves no empty item
                  // behind.
                  s.notice.reset();
              }),
         std::vector{
             Item::info("Account not read yet (the server answered 503); trying again at the next check"),
             Item::info("Last checked 5 minutes ago"),
             Item::info("Installing Driftwood Delay: 340 MB of 1.2 GB"),
             Item::info("Holds 1 plugin"),
             Item::info("Could not check with Vorlanti (timed out). Trying again in 5 minutes."),
         } + tail()},
        {"signed in, a computer with an account", busy(Standing::signedIn(computer())),
         std::vector{
             Item::info("ana@example.com"),
             Item::info("This computer: Studio Laptop"),
             Item::info("Last checked 5 minutes ago"),
             Item::info("Installing Driftwood Delay: 340 MB of 1.2 GB"),
             Item::info("Holds 3 plugins"),
             Item::info("A new build of Echo is installed. Reopen Logic Pro to use it."),
             Item::info("Could not check with Vorlanti (timed out). Trying again in 5 minutes."),
         } + tail()},
        {"signed in, a computer without an account",
         with(state(Standing::signedIn(computer(std::nullopt))), [](StatusMenu::State& s) { s.held = 2; }),
         std::vector{Item::info("This computer: Studio Laptop"), Item::info("Not checked yet"),
                     Item::info("Holds 2 plugins")} +
             tail()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusMenu(c.state).items, c.items) << c.what;
}

// The notes and fixed commands must look the same below each kind of standing, so the lines above
// them are counted and skipped, not compared.
TEST(StatusMenu, NotesLoginStateAndUpdatesInEveryStanding) {
    const Standing standings[] = {Standing::signedOut("Gone."), Standing::signingIn(code(), withLink()),
                                  Standing::signedIn(computer())};
    const std::vector<std::string> notes{
        "The \"server\" setting (htps://x) is not an http or https address, so Vorlanti Helper uses "
        "https://vorlanti.example/ instead.",
        "Start at Login could not be turned on (permission denied).",
        "The keychain refused to keep this Mac's sign-in, so it will ask again next time.",
        "New plugins arrive at the next 5-minute check, since Apple's push service refused this Mac (no).",
    };
    for (const Standing& standing : standings) {
        StatusMenu::State s = state(standing);
        // Measured before any note is set, while the lower part is exactly the plain tail(). Later
        // menus keep the same standing, so this count stays right for them.
        const std::size_t own = StatusMenu(s).items.size() - tail().size();

        s.settingsNote = notes[0];
        s.loginNote = notes[1];
        s.keychainNote = notes[2];
        s.pushNote = notes[3];
        s.loginEnabled = true;
        s.updates = true;
        const std::vector<Item> items = StatusMenu(s).items;
        // Stops here if the menu is too short, since begin() + own would otherwise point past the
        // end.
        ASSERT_GE(items.size(), own);
        // The notes must come in the order settings, login, keychain, push, which is the order of
        // the notes list.
        EXPECT_EQ(std::vector<Item>(items.begin() + own, items.end()), tail(notes, true, true));

        // Each note alone keeps its place.
        s.settingsNote.reset();
        // With these cleared the keychain note is left alone, and it must follow the standing's
        // lines directly, with no gap for the others. The login item stays on, hence the true in
        // the expected tail.
        s.loginNote.reset();
        s.pushNote.reset();
        s.updates = false;
        const std::vector<Item> one = StatusMenu(s).items;
        EXPECT_EQ(std::vector<Item>(one.begin() + own, one.end()), tail({notes[2]}, true, false));
    }
}

// While an update runs, the entry keeps its title and place but is a plain line without an action.
// Afterwards the outcome appears among the notes and the command can be used again.
TEST(StatusMenu, TheUpdateCommandIsDisabledWhileItRunsAndItsOutcomeIsANote) {
    const StatusMenu::State base = state(Standing::signedIn());
    const std::size_t own = StatusMenu(base).items.size() - tail().size();
    // Returns the menu from the notes down. It holds for states made from base, because own was
    // counted for that standing.
    auto below = [&](const StatusMenu::State& s) {
        const std::vector<Item> items = StatusMenu(s).items;
        return std::vector<Item>(items.begin() + static_cast<std::ptrdiff_t>(own), items.end());
    };

    StatusMenu::State running = base;
    running.updates = true;
    running.updating = true;
    std::vector<Item> expected = tail();
    // Two from the end is just before the last separator, the place where tail() puts the command
    // when updates are on.
    expected.insert(expected.end() - 2, Item::info("Check for Updates…"));
    EXPECT_EQ(below(running), expected);

    // Only a failure carries a detail, which is put after the colon and given a full stop; the
    // other kinds have a fixed sentence.
    const std::pair<UpdateResult, std::string> outcomes[] = {
        {{UpdateResult::Kind::upToDate, ""}, "Vorlanti Helper is up to date."},
        {{UpdateResult::Kind::updated, ""}, "Vorlanti Helper was updated and starts again in a moment."},
        {{UpdateResult::Kind::refused, ""}, "Vorlanti Helper was not updated: the update was not allowed."},
        {{UpdateResult::Kind::failed, "its repository could not be reached"},
         "Vorlanti Helper could not be updated: its repository could not be reached."},
    };
    for (const auto& [result, line] : outcomes) {
        SCOPED_TRACE(line);
        StatusMenu::State s = base;
        s.updates = true;
        s.updateResult = result;
        EXPECT_EQ(below(s), tail({line}, false, true));
        // Where nobody can ask for an update, an old outcome says nothing.
        s.updates = false;
        // The result is still set in s, yet with updates off both the command and the note must be
        // gone.
        EXPECT_EQ(below(s), tail());
    }
}

// Sizes use decimal units, so 1'200'000'000 bytes read 1.2 GB. Below ten a unit keeps one decimal,
// even a zero as in "1.0 MB"; from ten on it has none. Bytes are always whole.
TEST(StatusMenu, TheInstallLineInAPersonsUnits) {
    using Phase = InstallProgress::Phase;
    // An unknown total leaves just the amount done while downloading, and no amount while
    // unpacking. The fifth value names the open programs that make the installation gentle; one
    // takes "is", two take "are". The largest 64-bit count, about 18.4 EB, reads 18 EB and must
    // not overflow.
    const std::pair<InstallProgress, std::string> cases[] = {
        {{"Driftwood Delay", Phase::downloading, 340'000'000, 1'200'000'000},
         "Installing Driftwood Delay: 340 MB of 1.2 GB"},
        {{"Driftwood Delay", Phase::downloading, 0, 1'200'000'000},
         "Installing Driftwood Delay: 0 bytes of 1.2 GB"},
        {{"Echo", Phase::downloading, 1, 999}, "Installing Echo: 1 byte of 999 bytes"},
        // Rounded down on every edge, so the part never reads as the whole too early.
        {{"Echo", Phase::downloading, 999'999, 1'000'000}, "Installing Echo: 999 kB of 1.0 MB"},
        {{"Echo", Phase::downloading, 9'999'999, 10'000'000}, "Installing Echo: 9.9 MB of 10 MB"},
        {{"Echo", Phase::downloading, 1'999'999'999'999, std::nullopt}, "Installing Echo: 1.9 TB"},
        {{"Echo", Phase::downloading, UINT64_MAX, std::nullopt}, "Installing Echo: 18 EB"},
        {{"Echo", Phase::unpacking, 800'000'000, 1'300'000'000},
         "Installing Echo: unpacking 800 MB of 1.3 GB"},
        {{"Echo", Phase::unpacking, 800'000'000, std::nullopt}, "Installing Echo: unpacking"},
        {{"Foo", Phase::downloading, 340'000'000, 1'200'000'000, {"Ardour"}},
         "Installing Foo gently while Ardour is open: 340 MB of 1.2 GB"},
        {{"Foo", Phase::unpacking, 800'000'000, 1'300'000'000, {"REAPER", "Ardour"}},
         "Installing Foo gently while REAPER and Ardour are open: unpacking 800 MB of 1.3 GB"},
    };
    for (const auto& [progress, line] : cases)
        EXPECT_EQ(installingLine(progress), line);
}

// The returned moment must be exact: too early would redraw the menu for nothing, too late would
// leave an old wording standing.
TEST(StatusMenu, TheCheckLineChangesNextWhenItsWordingWould) {
    struct Case {
        // How long ago the check was, negative when it lies ahead of now.
        std::chrono::milliseconds age;
        std::chrono::milliseconds untilChange;
    };
    // Every second in the first minute, then on each whole minute; a check ahead (the clock was set back)
    // counts down the same way.
    const Case cases[] = {
        {0ms, 1000ms},        {7'250ms, 750ms},      {59'999ms, 1ms},
        {60'000ms, 60'000ms}, {65'000ms, 55'000ms},  {3'599'500ms, 500ms},
        {-500ms, 1'500ms},    {-90'000ms, 30'001ms}, {-5'000ms, 1ms},
    };
    // At 65 s the line says 1 minute until 120 s, so 55 s remain. A check 90 s ahead reads as 1
    // minute until less than 60 s are left, which is 30 s and 1 ms away. One 500 ms ahead stays at
    // 0 seconds through zero and up to 1 s past it, which makes 1'500 ms.
    for (const Case& c : cases) {
        StatusMenu::State s = state(Standing::signedIn());
        s.lastChecked = now - c.age;
        const auto next = StatusMenu::nextChange(s);
        // Ends the test on an empty result, because the lines below read the value.
        ASSERT_TRUE(next) << c.age.count();
        EXPECT_EQ(*next - now, c.untilChange) << c.age.count();
        // Just before that moment the line is as it is now, and at it, it is not.
        StatusMenu::State before = s, at = s;
        // Only the current time moves; the time of the check stays, so a difference in the menu
        // can come from nothing but the wording of its age.
        before.now = *next - 1ms;
        at.now = *next;
        EXPECT_EQ(StatusMenu(before).items, StatusMenu(s).items) << c.age.count();
        EXPECT_NE(StatusMenu(at).items, StatusMenu(s).items) << c.age.count();
    }
    // Nothing worded against the time: nothing to redraw.
    EXPECT_FALSE(StatusMenu::nextChange(state(Standing::signedIn())));
    StatusMenu::State out = state(Standing::signedOut());
    // A signed-out menu has no line about the check, so a known check time must not ask for a
    // redraw.
    out.lastChecked = now - 5s;
    EXPECT_FALSE(StatusMenu::nextChange(out));
}

// Without a website the item keeps its place in the menu but has no address.
TEST(StatusMenu, OpenVorlantiWithoutAWebsiteOpensNothing) {
    StatusMenu::State s = state(Standing::signedOut());
    s.website.reset();
    const std::vector<Item> items = StatusMenu(s).items;
    const Item open = Item::link("Open Vorlanti", std::nullopt);
    // Items are compared whole, so an entry with the right title and some address would not be
    // found.
    EXPECT_NE(std::find(items.begin(), items.end(), open), items.end());
}

} // namespace
} // namespace vorlanti
