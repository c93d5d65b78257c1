#pragma once

#include "service/refusal.h"

#include <optional>
#include <string>
#include <variant>

namespace vorlanti {

// The result of one poll of a device sign-in.
struct SignInStep {
    // The user approved this computer; `credential` is its access token.
    struct SignedIn {
        std::string credential;
        bool operator==(const SignedIn&) const = default;
    };
    // Not approved yet: poll again after the code's interval. The refusal, when present, says why approval is
    // still pending.
    struct Waiting {
        std::optional<Refusal> refusal;
        bool operator==(const Waiting&) const = default;
    };
    // Not approved yet, and the service asks the client to poll less often: RFC 8628 has the client add 5
    // seconds to its interval for this and every later poll of the same sign-in.
    struct SlowDown {
        bool operator==(const SlowDown&) const = default;
    };
    // The user or the service refused the sign-in.
    struct Refused {
        Refusal refusal;
        bool operator==(const Refused&) const = default;
    };
    // The code can no longer be used; a new sign-in must start.
    struct Expired {
        bool operator==(const Expired&) const = default;
    };

    std::variant<SignedIn, Waiting, SlowDown, Refused, Expired> value;

    bool operator==(const SignInStep&) const = default;
};

} // namespace vorlanti
