#pragma once

#include "models/words.h"

#include <string>
#include <vector>

namespace vorlanti {

// The application's notes that name something of the desktop, in the words of its platform. Each is one
// sentence; `description` is an error text, put in parentheses.
class Notes {
public:
    Notes() = delete;

    // signIn() found no hardware identifier.
    static std::string noHardwareId(const Words& words);
    // The credential store did not keep a new credential.
    static std::string notKept(const Words& words);
    // The keychain note while the store is locked or absent and the saved sign-in cannot be read.
    static std::string credentialUnread(const Words& words);
    // Start at login could not be handed over from the launch agent to the system's login items.
    static std::string loginNotMoved(const Words& words, const std::string& description);
    // The push service refused to register this computer.
    static std::string pushRefused(const Words& words, const std::string& description);
    // The service did not take the push token.
    static std::string pushTokenNotTaken(const Words& words, const std::string& description);
    // The account holds the plug-in `name`, but the service offers it in no format of this computer.
    static std::string unavailable(const Words& words, const std::string& name);
    // Changes to the plug-in folders that were cut short (by a kill or a power cut) could not be finished or
    // taken back; `reasons` says which and why, one clause each.
    static std::string unsettled(const std::vector<std::string>& reasons);
    // The setting `key` holds `value`, which is not an http or https address, so `fallback` is used.
    static std::string unusableAddress(const std::string& key, const std::string& value,
                                       const std::string& fallback);
};

} // namespace vorlanti
