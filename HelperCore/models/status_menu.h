#pragma once

#include "base/install_context.h"
#include "models/standing.h"
#include "wire/url.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlanti {

// The status item's menu, worked out from the application's state each time it is about to open. Every text,
// which items can be chosen and what they do is decided here; the desktop layer only draws the items in
// order and reports which one was chosen.
// How an update that the user asked for ended.
struct UpdateResult {
    enum class Kind {
        upToDate, // there was nothing newer
        updated,  // the new build is installed; the helper starts again from it
        refused,  // the user (or the system's policy) did not allow it
        failed,   // the package manager could not; `reason` says what failed, in one short clause
    };
    Kind kind = Kind::upToDate;
    std::string reason;

    bool operator==(const UpdateResult&) const = default;
};

struct StatusMenu {
    // The application state the menu reads, gathered by the application at the moment the menu opens. Plain
    // values only, so the menu keeps no link to the application and has no state between openings.
    struct State {
        Standing standing;
        // Status of the last failed request for this computer's details; shown until the details arrive.
        std::optional<int> accountStatus;
        // When the last check finished without error.
        std::optional<std::chrono::system_clock::time_point> lastChecked;
        // How many plug-ins the account held at the last check.
        int held = 0;
        std::optional<std::string> notice;
        std::optional<std::string> checkProblem;
        std::optional<std::string> loginNote;
        std::optional<std::string> keychainNote;
        std::optional<std::string> pushNote;
        // A change to the plug-in folders that was cut short and could not be finished or taken back; shown
        // whatever the standing, until it is settled.
        std::optional<std::string> unsettledNote;
        // A setting the application could not use.
        std::optional<std::string> settingsNote;
        // The "website" setting; the application always has one once it runs.
        std::optional<Url> website;
        // The user can ask for an update.
        bool updates = false;
        // An update the user asked for is under way: the command is shown but cannot be chosen.
        bool updating = false;
        // How the last update the user asked for ended.
        std::optional<UpdateResult> updateResult;
        // The login item's `enabled`, read from the system when the menu opens.
        bool loginEnabled = false;
        // The current time, which the check line is worded against.
        std::chrono::system_clock::time_point now;
        // How far the plug-in being installed has come, while a check downloads or unpacks one.
        std::optional<InstallProgress> installing;
        // Plug-ins waiting for an unmetered connection, by display name with the bytes their downloads take.
        std::vector<std::pair<std::string, std::uint64_t>> waiting;
    };

    struct Item {
        // What choosing an item asks of the application.
        enum class Action {
            signIn,          // start a sign-in
            open,            // open `url` in the default browser
            toggleLogin,     // switch start at login
            checkForUpdates, // the self-update controller's own check
            quit,            // end the application
        };

        // Empty for a separator.
        std::string title;
        // Absent for an item that only informs: it is shown disabled and cannot be chosen.
        std::optional<Action> action;
        // Present for an item that shows an on or off state.
        std::optional<bool> on;
        // The page an `open` item opens. An `open` item without one does nothing when chosen.
        std::optional<Url> url;
        // The key that chooses the item together with the platform's usual modifier; empty for none.
        std::string key;
        bool separator = false;

        static Item info(std::string title) { return {.title = std::move(title)}; }
        static Item command(std::string title, Action action) {
            return {.title = std::move(title), .action = action};
        }
        static Item link(std::string title, std::optional<Url> url) {
            return {.title = std::move(title), .action = Action::open, .url = std::move(url)};
        }
        static Item line() { return {.separator = true}; }

        bool operator==(const Item&) const = default;
    };

    StatusMenu() = default;
    explicit StatusMenu(const State& state);

    // When the menu worked out from `state` stops being true as time passes: the moment its relative time of
    // the last check would be worded differently. None when no text depends on the time.
    static std::optional<std::chrono::system_clock::time_point> nextChange(const State& state);

    // Top to bottom.
    std::vector<Item> items;

    // Whether `other` has the same items as this menu but for the titles of informing items: drawing it over
    // this one then only changes those texts.
    bool differsOnlyInTexts(const StatusMenu& other) const;

    bool operator==(const StatusMenu&) const = default;
};

// The line of an install under way: "Installing Driftwood Delay: 340 MB of 1.2 GB" while it downloads,
// "Installing Driftwood Delay: unpacking 800 MB of 1.3 GB" while it unpacks; without a known whole, only what
// has come so far ("Installing Driftwood Delay: 340 MB", "Installing Driftwood Delay: unpacking").
std::string installingLine(const InstallProgress& progress);

// The line of a plug-in whose download waits for an unmetered connection.
std::string waitingLine(const std::string& name, std::uint64_t bytes);

// A size as a person reads it, in decimal units: "0 bytes", "1 byte", "999 bytes", "1.5 kB", "340 MB",
// "1.2 GB". One decimal below 10 of a unit, whole numbers above. Always rounded down, so that a part never
// reads as the whole before it is.
std::string byteCount(std::uint64_t bytes);

} // namespace vorlanti
