#pragma once

#include "clock.h"
#include "desktop.h"
#include "models/standing.h"
#include "models/words.h"
#include "service/server.h"
#include "tasks.h"

#include <QCoro/QCoroTask>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorlanti {

// The rules of the device-code sign-in's polling (RFC 8628).
namespace signin {

// The longest wait between two polls that a sign-in accepts from the service.
inline constexpr std::chrono::seconds longestPollInterval{24 * 60 * 60};
// What the client adds to its interval for the rest of the sign-in when told to slow down.
inline constexpr std::chrono::seconds slowDownStep{5};

// The wait between polls for a code's interval: the default of 5 seconds when the service gave a negative
// one; an error that ends the sign-in when it is longer than `longestPollInterval`.
std::chrono::seconds pollInterval(std::int64_t interval);

} // namespace signin

// The sign-in with its keychain: the credential read at launch (and again while the store could not be read),
// the device-code sign-in with its polling, the credential kept in the keychain once it is granted, and
// forgotten at a sign-out. A sign-in the user starts wins over a read still under way, and a cancelled
// sign-in changes nothing afterwards.
//
// It may touch: the keychain of the service's address, the machine (its id and name), the pages (the
// sign-in page), the clock (the polls' waits), the service (only to sign in), and its host for the standing,
// the link window, the Keeper a credential starts and the menu. Nothing else of the application.
class SignIn {
public:
    class Host {
    public:
        virtual ~Host() = default;
        virtual const std::optional<Server>& server() const = 0;
        virtual void setStanding(Standing standing) = 0;
        // Draws the current standing and brings the link window forward.
        virtual void showLink() = 0;
        // Makes the Keeper for a credential and starts the first check.
        virtual void signedIn(const std::string& credential) = 0;
        // Something the menu shows may have changed.
        virtual void changed() = 0;
    };
    struct Desktop {
        Machine& machine;
        Pages& pages;
        Clock& clock;
    };

    SignIn(Host& host, Desktop desktop, const Words& words);
    // Ends the running sign-in and read: they touch nothing afterwards.
    ~SignIn();
    SignIn(const SignIn&) = delete;
    SignIn& operator=(const SignIn&) = delete;

    // The keychain of the service's address, before anything else.
    void useKeychain(std::shared_ptr<Keychain> keychain) { keychain_ = std::move(keychain); }
    // Reads the credential: signs in with it, starts a sign-in without one, and only leaves a note when the
    // store cannot be read. The read counts as the first step of a sign-in.
    void readAtLaunch();
    // Reads the keychain again when the last read could not, and no read or sign-in is under way.
    void readAgain();
    // Starts (or restarts) a sign-in; returns at once.
    void start();
    // The credential is no longer good: it leaves the keychain.
    void forget();
    // The application is ending: the running sign-in and read stop.
    void stop();

    const std::optional<std::string>& note() const { return note_; }
    // The last keychain read found the store locked or absent, and no sign-in has started since.
    bool unread() const { return unread_; }
    // The note while the store cannot be read.
    std::string unreadNote() const;

private:
    QCoro::Task<> readCredential(CancelToken token);
    QCoro::Task<> signInTask(std::string hardwareId, CancelToken token);

    Host& host_;
    Desktop desktop_;
    const Words& words_;
    std::shared_ptr<Keychain> keychain_;
    std::optional<std::string> note_;
    bool unread_ = false;
    bool reading_ = false;
    // The running sign-in (or, at launch, the credential read that may lead to one).
    CancelToken signingIn_;
    // Cancelled when the application goes, ending every task.
    CancelToken life_;
};

} // namespace vorlanti
