// The sign-in flow of the application: the credential read at launch, the device-code sign-in with its
// polling, and the Keeper that a credential starts.

#include "sign_in.h"

#include "call_failure.h"
#include "helper_app.h"
#include "models/notes.h"

#include <algorithm>
#include <stdexcept>

namespace vorlanti {

QCoro::Task<> HelperApp::readCredential(CancelToken token) {
    const CancelToken life = life_;
    std::shared_ptr<Keychain> keychain = keychain_;
    readingKeychain_ = true;
    const KeychainRead found = co_await keychain->read();
    life.check();
    readingKeychain_ = false;
    // A sign-in the user started meanwhile wins over whatever the keychain had.
    token.check();
    keychainUnread_ = found.unreadable;
    if (found.unreadable) {
        // The credential may well be there: opening a new sign-in in the browser now would link this computer
        // a second time. The user can still sign in from the menu; the read is tried again at the next check.
        keychainNote_ = keychainUnreadNote();
        changed();
        co_return;
    }
    if (keychainNote_ == keychainUnreadNote()) {
        keychainNote_.reset();
        changed();
    }
    if (found.credential) {
        signedIn(*found.credential);
    } else {
        signIn();
    }
}

void HelperApp::readKeychainAgain() {
    if (keychainUnread_ && !readingKeychain_) {
        spawn(readCredential(signingIn_));
    }
}

void HelperApp::signIn() {
    std::optional<std::string> hardwareId = desktop_.machine.hardwareId();
    if (!hardwareId) {
        setStanding(Standing::signedOut(Notes::noHardwareId(words_)));
        showLink();
        return;
    }
    // From here on the user's sign-in decides; the keychain is not read again behind its back.
    keychainUnread_ = false;
    signingIn_.cancel();
    signingIn_ = CancelToken();
    spawn(signInTask(std::move(*hardwareId), signingIn_));
}

std::chrono::seconds signin::pollInterval(std::int64_t interval) {
    if (interval < 0) {
        return std::chrono::seconds(5);
    }
    if (interval > longestPollInterval.count()) {
        throw std::runtime_error("the server asked to wait " + std::to_string(interval) +
                                 " seconds between polls, longer than any sign-in lasts");
    }
    return std::chrono::seconds(interval);
}

QCoro::Task<> HelperApp::signInTask(std::string hardwareId, CancelToken token) {
    std::exception_ptr failure;
    try {
        const Server server = *server_;
        const std::string name = desktop_.machine.name().value_or(words_.fallbackName);
        auto start = [server, hardwareId, name](std::stop_token stop) {
            return server.startSignIn(hardwareId, name, stop);
        };
        const SignInCode code = co_await onPool(token, std::move(start));
        std::chrono::seconds interval = signin::pollInterval(code.interval);

        setStanding(Standing::signingIn(code));
        showLink();
        desktop_.pages.open(code.verificationUriComplete);

        for (;;) {
            co_await sleepFor(desktop_.clock, token, interval);
            const Server polling = *server_;
            auto poll = [polling, code](std::stop_token stop) { return polling.poll(code, stop); };
            const SignInStep step = co_await onPool(token, std::move(poll));

            if (const auto* waiting = std::get_if<SignInStep::Waiting>(&step.value)) {
                setStanding(Standing::signingIn(code, waiting->refusal));
            } else if (std::holds_alternative<SignInStep::SlowDown>(step.value)) {
                interval = std::min<std::chrono::seconds>(interval + signin::slowDownStep, signin::longestPollInterval);
            } else if (const auto* refused = std::get_if<SignInStep::Refused>(&step.value)) {
                setStanding(Standing::signedOut(refused->refusal.message));
                co_return;
            } else if (std::holds_alternative<SignInStep::Expired>(step.value)) {
                setStanding(Standing::signedOut("The sign-in code ran out. Sign in again."));
                co_return;
            } else {
                const std::string credential = std::get<SignInStep::SignedIn>(step.value).credential;
                signedIn(credential);
                std::shared_ptr<Keychain> keychain = keychain_;
                const bool saved = co_await keychain->save(credential);
                token.check();
                if (saved) {
                    keychainNote_.reset();
                } else {
                    keychainNote_ = Notes::notKept(words_);
                }
                changed();
                co_return;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const CallFailure failed = CallFailure::of(failure);
    // A cancelled sign-in ends quietly, whatever its last call ended with.
    if (failed.cancelled() || token.cancelled()) {
        co_return;
    }
    setStanding(Standing::signedOut("Could not reach Vorlanti (" + failed.description + "). Sign in again."));
    showLink();
}

void HelperApp::signedIn(const std::string& credential) {
    const Server server = *server_;
    keeper_ = desktop_.makers.keeper(server, desktop_.makers.installer(), credential);
    setStanding(Standing::signedIn());
    // The first check of a new Keeper is not held back by the one before.
    cycle_.restart();
    pushTokenTaken_ = false;
    sendPushToken();
    cycle_.check(false);
    changed();
}

} // namespace vorlanti
