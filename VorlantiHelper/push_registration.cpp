/*
 * Holds the push token and sends it to the service on a pool thread for the current Keeper. A new
 * token or a new Keeper clears taken_ and sends at once; reached sends again while taken_ is
 * false. deliver works on its own copies and, once the call is back, makes sure it may still touch
 * this object before it records the outcome in taken_ or as a note.
 */
#include "push_registration.h"

#include "call_failure.h"
#include "models/notes.h"

#include <exception>
#include <utility>

namespace vorlanti {

PushRegistration::PushRegistration(Host& host, const Words& words) : host_(host), words_(words) {}

PushRegistration::~PushRegistration() {
    stop();
}

void PushRegistration::stop() {
    life_.cancel();
}

void PushRegistration::registered(std::vector<std::uint8_t> token) {
    token_ = std::move(token);
    taken_ = false;
    note_.reset();
    send();
    host_.changed();
}

void PushRegistration::refused(const std::string& description) {
    note_ = Notes::pushRefused(words_, description);
    host_.changed();
}

void PushRegistration::keeperChanged() {
    taken_ = false;
    send();
}

void PushRegistration::reached() {
    if (!taken_) {
        send();
    }
}

void PushRegistration::send() {
    if (!token_ || !host_.keeper()) {
        return;
    }
    spawn(deliver(*token_, host_.keeper()));
}

QCoro::Task<> PushRegistration::deliver(std::vector<std::uint8_t> token, std::shared_ptr<Keeper> keeper) {
    // The coroutine's own copy, so the check after the wait reads no member of an object that may
    // be gone.
    const CancelToken life = life_;
    const Server server = *host_.server();
    const std::string credential = keeper->credential();
    std::exception_ptr failure;
    try {
        auto send = [server, token, credential](std::stop_token stop) {
            server.sendPushToken(token, credential, stop);
        };
        co_await onPool(life, std::move(send));
    } catch (...) {
        // Kept for later, so that success and failure both pass the life check before this object
        // is touched.
        failure = std::current_exception();
    }
    life.check();

    std::optional<std::string> description;
    if (failure) {
        const CallFailure failed = CallFailure::of(failure);
        if (failed.cancelled()) {
            throw Cancelled();
        }
        if (const Refusal* refusal = failed.signedOut()) {
            // Comes before the comparison with the current Keeper; the host is told which Keeper
            // the refusal was for.
            host_.signOut(keeper, *refusal);
            co_return;
        }
        description = failed.description;
    }
    // A delivery for a Keeper or a token that has since been replaced says nothing about the current ones.
    if (keeper != host_.keeper() || token_ != token) {
        co_return;
    }
    if (description) {
        note_ = Notes::pushTokenNotTaken(words_, *description);
    } else {
        taken_ = true;
        note_.reset();
    }
    host_.changed();
}

} // namespace vorlanti
