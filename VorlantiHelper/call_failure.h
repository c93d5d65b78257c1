#pragma once

#include "service/refusal.h"

#include <exception>
#include <string>
#include <variant>

namespace vorlanti {

// What a failed call to the service (or the core work behind it) means to the application, decided once for
// every caller: the service no longer takes the credential, it answered a status it should not have, some
// other problem (with the text a message shows for it), or the call was cancelled.
struct CallFailure {
    struct SignedOut {
        Refusal refusal;
    };
    struct Status {
        int code;
    };
    struct Problem {};
    struct Cancelled {};
    using Case = std::variant<SignedOut, Status, Problem, Cancelled>;

    Case value;
    // The error's text, as every message words it (empty for a cancellation).
    std::string description;

    // Classifies a caught error; `error` must not be null.
    static CallFailure of(const std::exception_ptr& error);

    bool cancelled() const { return std::holds_alternative<Cancelled>(value); }
    const Refusal* signedOut() const {
        const auto* out = std::get_if<SignedOut>(&value);
        return out ? &out->refusal : nullptr;
    }
    const Status* status() const { return std::get_if<Status>(&value); }
};

} // namespace vorlanti
