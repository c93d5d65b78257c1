/*
 * Turns start at login on once at launch and afterwards switches it on request. Both go through
 * one login item, made on first use: the system's own where the place offers one, else a launch
 * agent. Failures to register or change it are caught here and end as a note or, for toggle, in
 * the login settings.
 */
#include "start_at_login.h"

#include "install/error_text.h"
#include "models/macos/launch_agent.h"
#include "models/notes.h"

#include <exception>
#include <utility>

namespace vorlanti {

StartAtLogin::StartAtLogin(LoginPlace& place, Settings& settings, const Words& words, Identity identity)
    : place_(place), settings_(settings), words_(words), identity_(std::move(identity)) {}

LoginItem& StartAtLogin::item() {
    if (!item_) {
        item_ = place_.systemItem();
        system_ = item_ != nullptr;
        if (!item_) {
            item_ = std::make_unique<LaunchAgent>(identity_.home, identity_.identifier);
        }
    }
    return *item_;
}

void StartAtLogin::launch() {
    // A launch agent left from a macOS before 13 hands start at login over to the system's login item. No
    // other desktop ever had one, so nothing is looked for there.
    if (identity_.platform == Platform::macOS) {
        LoginItem& login = item();
        // system_ is set by item(), so it means something only after that call.
        if (system_) {
            try {
                LaunchAgent(identity_.home, identity_.identifier).handOver(login);
            } catch (...) {
                note_ = Notes::loginNotMoved(words_, errorText(std::current_exception()));
            }
        }
    }
    if (!settings_.flag("loginItemChosen")) {
        try {
            item().registerItem();
            // Set only after registering succeeded: a failure is tried again at the next launch,
            // while a success is not repeated, so a user who turns it off later keeps it off.
            settings_.setFlag("loginItemChosen", true);
        } catch (...) {
            note_ = "Start at Login could not be turned on (" + errorText(std::current_exception()) + ").";
        }
    }
}

void StartAtLogin::toggle() {
    try {
        LoginItem& login = item();
        if (login.enabled()) {
            login.unregisterItem();
        } else {
            login.registerItem();
        }
        note_.reset();
    } catch (...) {
        const std::string description = errorText(std::current_exception());
        // The note is left only when no settings could be opened for the user to make the change
        // there.
        if (!place_.openLoginSettings()) {
            note_ = "Start at Login could not be changed (" + description + ").";
        }
    }
}

} // namespace vorlanti
