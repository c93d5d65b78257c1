#pragma once

#include "base/platform.h"
#include "desktop.h"
#include "models/login_item.h"
#include "models/words.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vorlanti {

// Start at login: the system's login item where the desktop has one, else macOS's launch agent; turned on at
// the first launch, switched by the menu command, and the note that says when either could not be done.
//
// It may touch: the login place (the system's item, its settings pane), the settings (only the flag that the
// first launch's choice was made), and the launch agent in the user's home. Nothing else of the application.
class StartAtLogin {
public:
    struct Identity {
        // The launch agent's label.
        std::string identifier;
        // The user's home folder, where the launch agent lives.
        std::filesystem::path home;
        Platform platform = thisPlatform();
    };

    StartAtLogin(LoginPlace& place, Settings& settings, const Words& words, Identity identity);
    StartAtLogin(const StartAtLogin&) = delete;
    StartAtLogin& operator=(const StartAtLogin&) = delete;

    // At launch: a launch agent left from a macOS before 13 hands over to the system's login item, and the
    // first launch turns start at login on.
    void launch();
    // The menu command "Start at Login".
    void toggle();

    // The way of starting at login of this run, chosen on first use.
    LoginItem& item();
    const std::optional<std::string>& note() const { return note_; }

private:
    LoginPlace& place_;
    Settings& settings_;
    const Words& words_;
    Identity identity_;
    // The system's login item, or macOS's launch agent where the system offers none; made when first asked.
    std::unique_ptr<LoginItem> item_;
    bool system_ = false;
    std::optional<std::string> note_;
};

} // namespace vorlanti
