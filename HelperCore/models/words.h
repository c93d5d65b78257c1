#pragma once

#include "base/platform.h"

#include <string>

namespace vorlanti {

// The words of the user's desktop that the helper's texts use: what the computer is called, where its icon
// sits, where the programs that start at login are kept, whose push service it is and where the credential
// is kept. Every text that names one of these is built from this table, so that each platform's texts speak
// of its own desktop.
struct Words {
    // The kind of computer, after "this" or "This": "Mac" gives "this Mac".
    std::string computer;
    // Where the status icon sits: "the menu bar".
    std::string iconPlace;
    // The system's list of programs that start at login: "macOS's login items".
    std::string loginItems;
    // The push service, as a sentence names it: "Apple's push service".
    std::string pushService;
    // The credential store, after "The": "keychain".
    std::string credentialStore;
    // The name the service gets for this computer when the system gives none: "Mac".
    std::string fallbackName;

    // The table of `platform`.
    static const Words& of(Platform platform);

    bool operator==(const Words&) const = default;
};

} // namespace vorlanti
