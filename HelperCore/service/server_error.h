#pragma once

#include "service/refusal.h"
#include "wire/url.h"

#include <exception>
#include <string>
#include <variant>

namespace vorlanti {

// The error of every service call that reached the service but did not get what it asked for.
class ServerError : public std::exception {
public:
    // The service no longer accepts the credential (status 401).
    struct SignedOut {
        Refusal refusal;
        bool operator==(const SignedOut&) const = default;
    };
    // The service answered a status the operation does not accept.
    struct Status {
        int code;
        bool operator==(const Status&) const = default;
    };
    // The sign-in page the service named is not an http or https address.
    struct NotAWebPage {
        Url address;
        bool operator==(const NotAWebPage&) const = default;
    };
    // The answer's body grew past what any answer of the service may hold.
    struct TooLarge {
        bool operator==(const TooLarge&) const = default;
    };
    using Case = std::variant<SignedOut, Status, NotAWebPage, TooLarge>;

    static ServerError signedOut(Refusal refusal) { return ServerError(SignedOut{std::move(refusal)}); }
    static ServerError status(int code) { return ServerError(Status{code}); }
    static ServerError notAWebPage(Url address) { return ServerError(NotAWebPage{std::move(address)}); }
    static ServerError tooLarge() { return ServerError(TooLarge{}); }

    explicit ServerError(Case value);

    const Case& value() const { return value_; }
    // The text the user sees for this error, written to sit inside the application's sentences.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const ServerError& other) const { return value_ == other.value_; }

private:
    Case value_;
    std::string description_;
};

} // namespace vorlanti
