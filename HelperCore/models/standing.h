#pragma once

#include "service/refusal.h"
#include "wire/records.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vorlanti {

// Where the account stands on this computer. The application holds exactly one; the link window and the menu
// are drawn from it, and an assignment of an equal value must not redraw anything, hence the equality.
struct Standing {
    // No credential. The note says why, and is absent when nothing went wrong.
    struct SignedOut {
        std::optional<std::string> note;
        bool operator==(const SignedOut&) const = default;
    };
    // A device sign-in waits for the user's approval; `problem` is what the service reported while waiting.
    struct SigningIn {
        SignInCode code;
        std::optional<Refusal> problem;
        bool operator==(const SigningIn&) const = default;
    };
    // A credential is held. The computer record arrives with the first check and is absent until then.
    struct SignedIn {
        std::optional<ThisComputer> computer;
        bool operator==(const SignedIn&) const = default;
    };

    static Standing signedOut(std::optional<std::string> note = std::nullopt) {
        return {SignedOut{std::move(note)}};
    }
    static Standing signingIn(SignInCode code, std::optional<Refusal> problem = std::nullopt) {
        return {SigningIn{std::move(code), std::move(problem)}};
    }
    static Standing signedIn(std::optional<ThisComputer> computer = std::nullopt) {
        return {SignedIn{std::move(computer)}};
    }

    // Signed out with no note until something else is known.
    std::variant<SignedOut, SigningIn, SignedIn> value;

    bool operator==(const Standing&) const = default;
};

} // namespace vorlanti
