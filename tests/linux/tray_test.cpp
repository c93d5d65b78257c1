/*
 * Checks the tray icon's menu from the far side of the session bus, as a desktop's tray host sees
 * it. A fake desktop supplies the watcher and hands back the menu's layout as JSON; entries()
 * turns that into plain values, and expected() builds the same values straight from the model, so
 * one comparison covers text, state, order and shortcuts. The tests run in a fixed order: a
 * watcher has to be up and the item registered before a menu can be read or clicked. What the host
 * does arrives through the event loop, so its effects are awaited by pumping.
 */
#include "desktop_session.h"
#include "linux/status_item_linux.h"
#include "models/model_values.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

// A menu entry as a StatusNotifierItem host reads it over com.canonical.dbusmenu.
struct Entry {
    std::string label; // with the mnemonic escape undone
    bool enabled = true;
    bool separator = false;
    std::optional<bool> checked; // present for a checkmark entry
    std::string shortcut;        // "Control+q"
    int id = 0;
    // The id is left out: the host's side assigns it and it is needed only for clicking, while
    // entries built from the model keep 0.
    bool operator==(const Entry& other) const {
        return label == other.label && enabled == other.enabled && separator == other.separator &&
               checked == other.checked && shortcut == other.shortcut;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print entries when a
// comparison fails.
void PrintTo(const Entry& entry, std::ostream* out) {
    *out << (entry.separator ? "----" : "\"" + entry.label + "\"") << (entry.enabled ? "" : " disabled")
         << (entry.checked ? (*entry.checked ? " [on]" : " [off]") : "")
         << (entry.shortcut.empty() ? "" : " " + entry.shortcut);
}

// Reads one level of the layout: the root's children, not the root itself. In a label the doubled
// underscore is parked as \x01 before single ones are removed, so "_Jerry's__account" becomes
// "Jerry's_account" and not "Jerrysaccount" with its own underscore lost.
std::vector<Entry> entries(const QJsonObject& root) {
    std::vector<Entry> result;
    for (const QJsonValue child : root["children"].toArray()) {
        const QJsonObject node = child.toObject();
        // A property missing from the layout takes its default, so an entry that says nothing of
        // "visible" or "enabled" is both.
        if (node["visible"].toBool(true) == false)
            continue;
        Entry entry;
        entry.id = node["id"].toInt();
        entry.separator = node["type"].toString() == "separator";
        entry.enabled = node["enabled"].toBool(true);
        // dbusmenu marks a mnemonic with '_' and writes a real '_' as "__".
        entry.label =
            node["label"].toString().replace("__", "\x01").remove('_').replace('\x01', '_').toStdString();
        // Left empty for an entry without a checkmark, which keeps "no box" distinct from "box not
        // ticked".
        if (node["toggle-type"].toString() == "checkmark")
            entry.checked = node["toggle-state"].toInt() == 1;
        // A shortcut is a list of chords, each a list of keys: [["Control","Q"]] gives
        // "Control+Q". With several chords the last one stands.
        for (const QJsonValue chord : node["shortcut"].toArray())
            entry.shortcut = chord.toVariant().toStringList().join('+').toStdString();
        result.push_back(entry);
    }
    return result;
}

// What a host should read for the model's items.
std::vector<Entry> expected(const StatusMenu& menu) {
    std::vector<Entry> result;
    for (const StatusMenu::Item& item : menu.items) {
        Entry entry;
        entry.separator = item.separator;
        entry.label = item.title;
        // An item with no action only informs, so the host must see it disabled; a separator has
        // no action either but stays enabled.
        entry.enabled = item.separator || item.action.has_value();
        entry.checked = item.on;
        // The key is upper-cased to match what the host reads: "q" in the model is expected as
        // "Control+Q".
        if (!item.key.empty())
            entry.shortcut = "Control+" + QString::fromStdString(item.key).toUpper().toStdString();
        result.push_back(entry);
    }
    return result;
}

TEST(TrayIcon, RegistersOnceAWatcherIsThereAndItsMenuShowsEachStandingExactly) {
    StatusMenu::State state;
    state.website = test::url("https://vorlanti.example/");
    state.now = std::chrono::system_clock::now();
    std::vector<StatusMenu::Item> chosen;
    // The menu is built from `state` by reference, so each later change to it shows at the next
    // drawing.
    TrayIcon tray([&] { return StatusMenu(state); },
                  [&](const StatusMenu::Item& item) { chosen.push_back(item); },
                  QIcon(":/vorlanti-helper.svg"));

    // No watcher yet: no icon, and Qt has not been asked about a tray either.
    QCoreApplication::processEvents();
    EXPECT_EQ(tray.icon(), nullptr);

    test::FakeDesktop desktop({"--watcher"});
    // Both are awaited, since having an icon does not yet mean that the watcher lists it.
    ASSERT_TRUE(test::pumpUntil([&] { return tray.icon() && !desktop.items().isEmpty(); }));
    // The icon draws (the SVG icon engine is installed with the helper).
    EXPECT_FALSE(QIcon(":/vorlanti-helper.svg").pixmap(22).isNull());

    // Each `set` edits the same state, so cases build on the ones before: start at login, turned
    // on in the second, is still on in the last, and a note stays until a case resets it.
    // Reordering them changes what is tested.
    struct Case {
        std::string name;
        std::function<void(StatusMenu::State&)> set;
    };
    const std::vector<Case> cases = {
        {"signed out, with a note holding '&' and '_'",
         [](StatusMenu::State& s) {
             s.standing = Standing::signedOut("Tom & Jerry's_account was signed out.");
             s.loginNote = "Start at Login could not be turned on (disk full).";
         }},
        {"signed out, no note, start at login on",
         [](StatusMenu::State& s) {
             s.standing = Standing::signedOut();
             s.loginNote.reset();
             s.loginEnabled = true;
         }},
        {"signing in with a linked problem",
         [](StatusMenu::State& s) {
             s.standing = Standing::signingIn(test::code(), test::withLink());
             s.keychainNote =
                 "The keyring refused to keep this computer's sign-in, so it will ask again next time.";
         }},
        {"signed in, details not read yet",
         [](StatusMenu::State& s) {
             s.standing = Standing::signedIn();
             s.accountStatus = 503;
             s.held = 1;
             s.keychainNote.reset();
         }},
        {"signed in with details, notice and problem",
         [](StatusMenu::State& s) {
             s.standing = Standing::signedIn(test::computer());
             s.lastChecked = s.now - std::chrono::minutes(5);
             s.held = 3;
             s.notice = "A new build of Ember & Tide is installed. Reopen REAPER to use it.";
             s.checkProblem = "Every plugin is installed, but a plugin's folder is busy.";
             s.pushNote = "Push is unavailable on Linux.";
         }},
    };
    for (const Case& c : cases) {
        c.set(state);
        // The menu is drawn afresh as the host opens it.
        EXPECT_EQ(entries(desktop.menu()), expected(StatusMenu(state))) << c.name;
    }

    // A state change redraws it at once, too; one that changes only texts keeps the entries themselves, so
    // an open menu stays as it is under the pointer.
    const auto before = tray.menu()->actions();
    // Only the number in one line changes, from 3 to 7.
    state.held = 7;
    tray.refresh();
    const auto drawn = tray.menu()->actions();
    // Looks at the menu directly, before the host reads it again, so the new text can only come
    // from refresh().
    EXPECT_TRUE(
        std::any_of(drawn.begin(), drawn.end(), [](QAction* a) { return a->text() == "Holds 7 plugins"; }));
    // The lists hold QAction pointers, so equality means the very same objects in the same order.
    EXPECT_EQ(drawn, before);
    EXPECT_EQ(entries(desktop.menu()), expected(StatusMenu(state)));

    // The host tells when it opens the menu and when it closes it.
    std::vector<bool> opened;
    QObject::connect(&tray, &TrayIcon::openChanged, [&](bool open) { opened.push_back(open); });
    desktop.call("OpenMenu");
    // Opening is awaited before closing is asked for, so that the two changes are told separately.
    ASSERT_TRUE(test::pumpUntil([&] { return tray.open(); }));
    desktop.call("CloseMenu");
    ASSERT_TRUE(test::pumpUntil([&] { return !tray.open(); }));
    EXPECT_EQ(opened, (std::vector<bool>{true, false}));

    // Choosing a command reaches the application with the model's item; informative items cannot be chosen.
    state = StatusMenu::State{.standing = Standing::signedOut(),
                              .website = test::url("https://vorlanti.example/")};
    // Read again after the state was replaced, because a click names its entry by the id in the
    // layout just drawn.
    const std::vector<Entry> menu = entries(desktop.menu());
    auto find = [&](const std::string& label) {
        return std::find_if(menu.begin(), menu.end(), [&](const Entry& e) { return e.label == label; })->id;
    };
    desktop.call("Click", {find("Sign In…")});
    desktop.call("Click", {find("Open Vorlanti")});
    ASSERT_TRUE(test::pumpUntil([&] { return chosen.size() == 2; }));
    EXPECT_EQ(chosen[0].action, StatusMenu::Item::Action::signIn);
    EXPECT_EQ(chosen[1].action, StatusMenu::Item::Action::open);
    EXPECT_EQ(chosen[1].url, test::url("https://vorlanti.example/"));
}

TEST(TrayIcon, RegistersAgainWithAWatcherThatComesBack) {
    StatusMenu::State state;
    TrayIcon tray([&] { return StatusMenu(state); }, [](const StatusMenu::Item&) {},
                  QIcon(":/vorlanti-helper.svg"));
    {
        // The first desktop lives only in this block; leaving it takes the watcher away.
        test::FakeDesktop first({"--watcher"});
        ASSERT_TRUE(test::pumpUntil([&] { return !first.items().isEmpty(); }));
    }
    // The loss must be noticed before the second watcher starts, or the test would not show a
    // fresh registration.
    ASSERT_TRUE(test::pumpUntil([&] { return tray.icon() == nullptr; }));
    test::FakeDesktop second({"--watcher"});
    ASSERT_TRUE(test::pumpUntil([&] { return !second.items().isEmpty(); }));
    // Reading the menu through the second desktop shows that it is served there too, not merely
    // listed.
    EXPECT_EQ(entries(second.menu()).back().label, "Quit Vorlanti Helper");
}

} // namespace
} // namespace vorlanti
