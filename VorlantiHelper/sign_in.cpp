/*
 * Gets the credential, either from the keychain or by a device-code sign-in that polls the service
 * until it ends. readCredential leads to signedIn or to start, and signInTask saves what it is
 * granted. Both run as tasks with copies of a cancel token: start cancels signingIn_ and replaces
 * it, which ends an older read or sign-in, while stop cancels it together with life_. useKeychain
 * must come before a read, a sign-in or forget.
 */
#include "sign_in.h"

#include "call_failure.h"
#include "models/notes.h"

#include <algorithm>
#include <stdexcept>

namespace vorlanti {

namespace {

// Holds the keychain by itself and touches no SignIn, so neither cancel token ends a removal.
QCoro::Task<> removeFrom(std::shared_ptr<Keychain> keychain) {
    co_await keychain->remove();
}

} // namespace

SignIn::SignIn(Host& host, Desktop desktop, const Words& words)
    : host_(host), desktop_(desktop), words_(words) {}

SignIn::~SignIn() {
    stop();
}

void SignIn::stop() {
    life_.cancel();
    // signInTask watches only this token; a read watches life_ too, since start may have replaced
    // the token it was given.
    signingIn_.cancel();
}

std::string SignIn::unreadNote() const {
    return Notes::credentialUnread(words_);
}

void SignIn::readAtLaunch() {
    spawn(readCredential(signingIn_));
}

void SignIn::forget() {
    spawn(removeFrom(keychain_));
}

QCoro::Task<> SignIn::readCredential(CancelToken token) {
    const CancelToken life = life_;
    std::shared_ptr<Keychain> keychain = keychain_;
    reading_ = true;
    const KeychainRead found = co_await keychain->read();
    // This object may be gone after the wait, so life is checked before any member is written.
    life.check();
    // Cleared before the next check, or a read overtaken by a sign-in would leave reading_ set and
    // block readAgain.
    reading_ = false;
    // A sign-in the user started meanwhile wins over whatever the keychain had.
    token.check();
    unread_ = found.unreadable;
    if (found.unreadable) {
        // The credential may well be there: opening a new sign-in in the browser now would link this computer
        // a second time. The user can still sign in from the menu; the read is tried again at the next check.
        note_ = unreadNote();
        host_.changed();
        co_return;
    }
    // Only the unread note is taken away; one about a credential that was not kept stays.
    if (note_ == unreadNote()) {
        note_.reset();
        host_.changed();
    }
    if (found.credential) {
        host_.signedIn(*found.credential);
    } else {
        start();
    }
}

void SignIn::readAgain() {
    if (unread_ && !reading_) {
        // A store that can now be read but holds no credential starts a sign-in, just as at
        // launch.
        spawn(readCredential(signingIn_));
    }
}

void SignIn::start() {
    std::optional<std::string> hardwareId = desktop_.machine.hardwareId();
    if (!hardwareId) {
        host_.setStanding(Standing::signedOut(Notes::noHardwareId(words_)));
        host_.showLink();
        return;
    }
    // From here on the user's sign-in decides; the keychain is not read again behind its back.
    unread_ = false;
    signingIn_.cancel();
    // The new task needs a fresh token; with the old one it would start out cancelled.
    signingIn_ = CancelToken();
    spawn(signInTask(std::move(*hardwareId), signingIn_));
}

std::chrono::seconds signin::pollInterval(std::int64_t interval) {
    // For example, -1 gives 5 seconds, 0 is taken as it is, 86400 passes and 86401 throws.
    if (interval < 0) {
        return std::chrono::seconds(5);
    }
    if (interval > longestPollInterval.count()) {
        throw std::runtime_error("the server asked to wait " + std::to_string(interval) +
                                 " seconds between polls, longer than any sign-in lasts");
    }
    return std::chrono::seconds(interval);
}

QCoro::Task<> SignIn::signInTask(std::string hardwareId, CancelToken token) {
    std::exception_ptr failure;
    try {
        const Server server = *host_.server();
        const std::string name = desktop_.machine.name().value_or(words_.fallbackName);
        auto start = [server, hardwareId, name](std::stop_token stop) {
            return server.startSignIn(hardwareId, name, stop);
        };
        const SignInCode code = co_await onPool(token, std::move(start));
        std::chrono::seconds interval = signin::pollInterval(code.interval);

        host_.setStanding(Standing::signingIn(code));
        host_.showLink();
        desktop_.pages.open(code.verificationUriComplete);

        for (;;) {
            co_await sleepFor(desktop_.clock, token, interval);
            const Server polling = *host_.server();
            auto poll = [polling, code](std::stop_token stop) { return polling.poll(code, stop); };
            const SignInStep step = co_await onPool(token, std::move(poll));

            if (const auto* waiting = std::get_if<SignInStep::Waiting>(&step.value)) {
                host_.setStanding(Standing::signingIn(code, waiting->refusal));
            } else if (std::holds_alternative<SignInStep::SlowDown>(step.value)) {
                // Holds for the remaining polls: 5 seconds become 10, then 15 at a second request,
                // up to the cap.
                interval = std::min<std::chrono::seconds>(interval + signin::slowDownStep,
                                                          signin::longestPollInterval);
            } else if (const auto* refused = std::get_if<SignInStep::Refused>(&step.value)) {
                host_.setStanding(Standing::signedOut(refused->refusal.message));
                co_return;
            } else if (std::holds_alternative<SignInStep::Expired>(step.value)) {
                host_.setStanding(Standing::signedOut("The sign-in code ran out. Sign in again."));
                co_return;
            } else {
                const std::string credential = std::get<SignInStep::SignedIn>(step.value).credential;
                // The sign-in takes effect before the save, so a keychain that does not keep the
                // credential only leaves a note.
                host_.signedIn(credential);
                std::shared_ptr<Keychain> keychain = keychain_;
                const bool saved = co_await keychain->save(credential);
                // A sign-in restarted during the save owns the note now, and after a stop this
                // object may be gone; the check ends the task through the catch below.
                token.check();
                if (saved) {
                    note_.reset();
                } else {
                    note_ = Notes::notKept(words_);
                }
                host_.changed();
                co_return;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached by exceptions alone, as the endings inside the loop return; an interval that is too
    // long arrives here as well.
    const CallFailure failed = CallFailure::of(failure);
    // A cancelled sign-in ends quietly, whatever its last call ended with.
    if (failed.cancelled() || token.cancelled()) {
        co_return;
    }
    host_.setStanding(
        Standing::signedOut("Could not reach Vorlanti (" + failed.description + "). Sign in again."));
    host_.showLink();
}

} // namespace vorlanti
