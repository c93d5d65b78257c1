#pragma once

#include "models/standing.h"
#include "service/refusal.h"
#include "support/url.h"
#include "wire/records.h"

#include <optional>
#include <string>

// Small makers of the values the model tests pass around.
namespace vorlanti::test {

inline SignInCode code(const std::string& userCode = "WXYZ-1234") {
    return {.deviceCode = "dev-" + userCode,
            .userCode = userCode,
            .verificationUriComplete = url("https://vorlanti.example/link?code=" + userCode),
            .expiresIn = 900,
            .interval = 5};
}

// A refusal with a link (the text names a web address) or without one.
inline Refusal withLink() {
    return Refusal("device-limit: Too many computers. Remove one at https://vorlanti.example/computers");
}
inline Refusal withoutLink() {
    return Refusal("pending: Waiting for the account owner.");
}

inline ThisComputer computer(std::optional<std::string> account = "ana@example.com") {
    return {.computerId = "c-1", .name = "Studio Laptop", .account = std::move(account)};
}

} // namespace vorlanti::test
