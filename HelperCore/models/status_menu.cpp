/*
 * Turns a snapshot of the application's state into the rows of the status menu. The constructor
 * first adds the rows that belong to the current standing, then the notes shown in every standing,
 * then the fixed commands, so the order of its statements is the order on screen. Two helpers
 * serve redrawing: differsOnlyInTexts compares two built menus, and nextChange works out when the
 * "Last checked" row will next read differently. Both that row and nextChange take the time from
 * the state's `now` instead of reading a clock, so they agree when given the same state.
 */
#include "models/status_menu.h"

#include "models/music_programs.h"
#include "models/relative_phrase.h"

#include <array>
#include <type_traits>
#include <variant>

namespace vorlanti {

namespace {

using Item = StatusMenu::Item;
using Action = StatusMenu::Item::Action;

// With status 503 the row reads "Account not read yet (the server answered 503); trying again at
// the next check"; without a status the parentheses are left out.
std::string accountLine(const std::optional<int>& accountStatus) {
    std::string answer;
    if (accountStatus)
        answer = " (the server answered " + std::to_string(*accountStatus) + ")";
    return "Account not read yet" + answer + "; trying again at the next check";
}

std::string checkLine(const StatusMenu::State& state) {
    if (!state.lastChecked)
        return "Not checked yet";
    return "Last checked " + relativePhrase(*state.lastChecked, state.now);
}

std::string holdingsLine(int held) {
    if (held == 1)
        return "Holds 1 plugin";
    return "Holds " + std::to_string(held) + " plugins";
}

// `reason` is used only for a failed update and gets its full stop here. That case leaves the
// switch, so the last return also ends the function for a value outside the listed kinds.
std::string updateLine(const UpdateResult& result) {
    switch (result.kind) {
    case UpdateResult::Kind::upToDate:
        return "Vorlanti Helper is up to date.";
    case UpdateResult::Kind::updated:
        return "Vorlanti Helper was updated and starts again in a moment.";
    case UpdateResult::Kind::refused:
        return "Vorlanti Helper was not updated: the update was not allowed.";
    case UpdateResult::Kind::failed:
        break;
    }
    return "Vorlanti Helper could not be updated: " + result.reason + ".";
}

// Absent text adds no row at all, so optional notes leave no gaps in the menu.
void addIfSet(std::vector<Item>& items, const std::optional<std::string>& text) {
    if (text)
        items.push_back(Item::info(*text));
}

} // namespace

StatusMenu::StatusMenu(const State& state) {
    std::visit(
        [&](const auto& is) {
            using Case = std::decay_t<decltype(is)>;
            // The choice is made at compile time because each standing has different fields:
            // `note` exists only in SignedOut and `code` only in SigningIn. A further alternative
            // in Standing would land in the last branch, which expects `computer`.
            if constexpr (std::is_same_v<Case, Standing::SignedOut>) {
                addIfSet(items, is.note);
                items.push_back(Item::command("Sign In…", Action::signIn));
            } else if constexpr (std::is_same_v<Case, Standing::SigningIn>) {
                items.push_back(Item::info("Your code: " + is.code.userCode));
                items.push_back(Item::info("Approve it on the website if it shows the same code."));
                items.push_back(Item::link("Open the Sign-In Page", is.code.verificationUriComplete));
                if (is.problem) {
                    items.push_back(Item::info(is.problem->message));
                    if (is.problem->link)
                        items.push_back(Item::link("Remove a Computer…", *is.problem->link));
                }
            } else {
                if (is.computer) {
                    addIfSet(items, is.computer->account);
                    items.push_back(Item::info("This computer: " + is.computer->name));
                } else {
                    // Once the details have arrived a past failure to read them no longer matters.
                    items.push_back(Item::info(accountLine(state.accountStatus)));
                }
                items.push_back(Item::info(checkLine(state)));
                if (state.installing)
                    items.push_back(Item::info(installingLine(*state.installing)));
                for (const auto& [name, bytes] : state.waiting)
                    items.push_back(Item::info(waitingLine(name, bytes)));
                items.push_back(Item::info(holdingsLine(state.held)));
                addIfSet(items, state.notice);
                addIfSet(items, state.checkProblem);
            }
        },
        state.standing.value);

    // These notes are added outside the visit, so they show whether or not the user is signed in.
    addIfSet(items, state.unsettledNote);
    addIfSet(items, state.settingsNote);
    addIfSet(items, state.loginNote);
    addIfSet(items, state.keychainNote);
    addIfSet(items, state.pushNote);
    if (state.updates && state.updateResult)
        items.push_back(Item::info(updateLine(*state.updateResult)));
    items.push_back(Item::line());
    items.push_back(Item::link("Open Vorlanti", state.website));
    Item login = Item::command("Start at Login", Action::toggleLogin);
    login.on = state.loginEnabled;
    items.push_back(login);
    // While an update runs, the same title goes in as plain information without the
    // checkForUpdates action, so a second check cannot be started from it. With neither flag set
    // the row is missing.
    if (state.updating)
        items.push_back(Item::info("Check for Updates…"));
    else if (state.updates)
        items.push_back(Item::command("Check for Updates…", Action::checkForUpdates));
    items.push_back(Item::line());
    Item quit = Item::command("Quit Vorlanti Helper", Action::quit);
    quit.key = "q";
    items.push_back(quit);
}

bool StatusMenu::differsOnlyInTexts(const StatusMenu& other) const {
    if (items.size() != other.items.size())
        return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A copy, so that the title of an informing row can be made equal before the whole item is
        // compared. "Last checked 5 minutes ago" against "Last checked 6 minutes ago" therefore
        // passes, while a changed action or check mark does not. Identical menus also give true.
        Item mine = items[i];
        const Item& theirs = other.items[i];
        const bool informing = !mine.separator && !mine.action && !theirs.separator && !theirs.action;
        if (informing)
            mine.title = theirs.title;
        if (mine != theirs)
            return false;
    }
    return true;
}

std::optional<std::chrono::system_clock::time_point> StatusMenu::nextChange(const State& state) {
    using namespace std::chrono;
    // Only the signed-in menu with a finished check shows a relative time; otherwise there is
    // nothing to wait for.
    if (!std::holds_alternative<Standing::SignedIn>(state.standing.value) || !state.lastChecked)
        return std::nullopt;
    // The phrase counts whole seconds for its first minute and whole minutes (or the larger units, which
    // turn over on whole minutes too) from then on, in the milliseconds it is worked out from.
    const milliseconds age = floor<milliseconds>(state.now).time_since_epoch() -
                             floor<milliseconds>(*state.lastChecked).time_since_epoch();
    if (age >= 0ms) {
        // Waits for the rest of the current step: an age of 42.3 s gives 700 ms, an age of 5 min
        // 20 s gives 40 s. Exactly on an edge the remainder is zero and a full step is waited, so
        // the result is always later than `now`.
        const milliseconds step = age < 1min ? milliseconds(1s) : milliseconds(1min);
        return state.now + (step - age % step);
    }
    // A check ahead of now (the clock was set back) counts down, each count lasting down to its unit's edge
    // and changing just past it; under a second ahead it reads "0 seconds ago" until a second has passed.
    const milliseconds ahead = -age;
    // With the check 400 ms ahead this gives 1.4 s, the moment the check is one second old.
    if (ahead < 1s)
        return state.now + ahead + 1s;
    const milliseconds step = ahead < 1min ? milliseconds(1s) : milliseconds(1min);
    // The extra millisecond crosses the edge: 2.3 s ahead reads "in 2 seconds", and 301 ms later
    // 1.999 s remain, which reads "in 1 second".
    return state.now + ahead % step + 1ms;
}

// Decimal units, cut off instead of rounded: 999 gives "999 bytes", 1000 gives "1.0 kB" and 999999
// gives "999 kB".
std::string byteCount(std::uint64_t bytes) {
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    constexpr std::array<const char*, 6> units{"kB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unit = 0;
    std::uint64_t size = 1000;
    // Stops at the last unit, which keeps the index in range and `size` at 10^18 at most, so the
    // multiplication cannot overflow 64 bits.
    while (unit + 1 < units.size() && bytes / size >= 1000) {
        size *= 1000;
        ++unit;
    }
    const std::uint64_t whole = bytes / size;
    if (whole >= 10)
        return std::to_string(whole) + " " + units[unit];
    // One decimal below ten: 1250000 bytes with `size` 1000000 give 12 tenths, of which the last
    // digit makes "1.2 MB". Dividing `size` by ten avoids multiplying `bytes`, which could
    // overflow.
    const std::uint64_t tenths = bytes / (size / 10) % 10;
    return std::to_string(whole) + "." + std::to_string(tenths) + " " + units[unit];
}

std::string waitingLine(const std::string& name, std::uint64_t bytes) {
    return "Waiting for an unmetered connection to install " + name + " (" + byteCount(bytes) + ")";
}

std::string installingLine(const InstallProgress& progress) {
    std::string line = "Installing " + progress.pluginName;
    if (!progress.gentlyFor.empty()) {
        line += " gently while " + MusicPrograms::joined(progress.gentlyFor) +
                (progress.gentlyFor.size() == 1 ? " is open" : " are open");
    }
    line += ": ";
    // Unpacking without a known total shows no count, only "unpacking". In another phase the bytes
    // done are shown even without a total, as in "Installing A: 1.2 MB".
    if (progress.phase == InstallProgress::Phase::unpacking) {
        line += "unpacking";
        if (!progress.total)
            return line;
        line += " ";
    }
    line += byteCount(progress.done);
    if (progress.total)
        line += " of " + byteCount(*progress.total);
    return line;
}

} // namespace vorlanti
