#pragma once

#include <chrono>
#include <cstdint>

// The rules of the device-code sign-in's polling (RFC 8628). The flow itself, from the credential read at
// launch to the Keeper a credential starts, is HelperApp's and lives in sign_in.cpp.
namespace vorlanti::signin {

// The longest wait between two polls that a sign-in accepts from the service.
inline constexpr std::chrono::seconds longestPollInterval{24 * 60 * 60};
// What the client adds to its interval for the rest of the sign-in when told to slow down.
inline constexpr std::chrono::seconds slowDownStep{5};

// The wait between polls for a code's interval: the default of 5 seconds when the service gave a negative
// one; an error that ends the sign-in when it is longer than `longestPollInterval`.
std::chrono::seconds pollInterval(std::int64_t interval);

} // namespace vorlanti::signin
