/*
 * Builds notes for the user by joining fixed English text with the platform's own terms from
 * Words. Each function depends only on its arguments and returns a finished string, so nothing has
 * to be called first. Names, error texts and addresses go in exactly as given, without trimming or
 * escaping.
 */
#include "models/notes.h"

namespace vorlanti {

std::string Notes::noHardwareId(const Words& words) {
    return "This " + words.computer + " did not give its hardware identifier, so it cannot sign in.";
}

std::string Notes::notKept(const Words& words) {
    return "The " + words.credentialStore + " refused to keep this " + words.computer +
           "'s sign-in, so it will ask again next time.";
}

std::string Notes::credentialUnread(const Words& words) {
    return "The " + words.credentialStore +
           " is locked or unavailable, so the saved sign-in could not be read. Unlock it, or sign in again; it "
           "is read again at the next check.";
}

// `description` sits inside parentheses before the full stop, so an error text that ends in a full
// stop of its own shows both.
std::string Notes::loginNotMoved(const Words& words, const std::string& description) {
    return "Start at Login could not be moved to " + words.loginItems + " (" + description + ").";
}

std::string Notes::pushRefused(const Words& words, const std::string& description) {
    return "New plugins arrive at the next 5-minute check, since " + words.pushService + " refused this " +
           words.computer + " (" + description + ").";
}

std::string Notes::pushTokenNotTaken(const Words& words, const std::string& description) {
    return "New plugins arrive at the next 5-minute check, since Vorlanti did not take this " +
           words.computer + "'s push token (" + description + ").";
}

std::string Notes::unavailable(const Words& words, const std::string& name) {
    return name + " is not available for this " + words.computer + ".";
}

std::string Notes::unsettled(const std::vector<std::string>& reasons) {
    std::string joined;
    // The separator goes in front of a reason once there is text, so "a" and "b" give "a; b" with
    // nothing trailing. An empty list would leave a gap after the colon, so callers need at least
    // one reason.
    for (const std::string& reason : reasons)
        joined += (joined.empty() ? "" : "; ") + reason;
    return "An install that was cut short could not be finished or undone: " + joined +
           ". Vorlanti Helper tries again at the next check.";
}

std::string Notes::unusableAddress(const std::string& key, const std::string& value,
                                   const std::string& fallback) {
    return "The \"" + key + "\" setting (" + value +
           ") is not an http or https address, so Vorlanti Helper uses " + fallback + " instead.";
}

} // namespace vorlanti
