#pragma once

#include "account_host.h"
#include "check/keeper.h"
#include "models/words.h"
#include "service/refusal.h"
#include "service/server.h"
#include "tasks.h"

#include <QCoro/QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {

// The push registration: the token the push service gave, handed to the service for the signed-in Keeper
// (again for every new Keeper, and after a check that reached the service while the last delivery failed),
// and the note that says when push is refused or the token was not taken.
//
// It may touch: the service (only to send the token), and its host for the current Keeper, a sign-out the
// service answers with, and that the menu changed. Nothing else of the application.
class PushRegistration {
public:
    using Host = AccountHost;

    PushRegistration(Host& host, const Words& words);
    // Ends the deliveries under way: they touch nothing afterwards.
    ~PushRegistration();
    PushRegistration(const PushRegistration&) = delete;
    PushRegistration& operator=(const PushRegistration&) = delete;

    // The push service gave a token, or refused.
    void registered(std::vector<std::uint8_t> token);
    void refused(const std::string& description);
    // A new Keeper: the token goes to the service again.
    void keeperChanged();
    // A check reached the service: a token it has not taken yet is sent again.
    void reached();
    // Hands the token to the service for the current Keeper, in a task of its own.
    void send();
    // The application is ending: no delivery touches anything from now on.
    void stop();

    const std::optional<std::vector<std::uint8_t>>& token() const { return token_; }
    bool taken() const { return taken_; }
    const std::optional<std::string>& note() const { return note_; }

private:
    QCoro::Task<> deliver(std::vector<std::uint8_t> token, std::shared_ptr<Keeper> keeper);

    Host& host_;
    const Words& words_;
    std::optional<std::vector<std::uint8_t>> token_;
    bool taken_ = false;
    std::optional<std::string> note_;
    CancelToken life_;
};

} // namespace vorlanti
