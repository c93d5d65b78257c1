#pragma once

// The device codes of the sign-in: each is opened by a computer, waits while the user decides on the sign-in
// page (or the admin API decides), and ends approved and then spent on the credential it is swapped for,
// denied, or expired once its time is up. Callers hold the state's mutex.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti::sandbox {

constexpr int codeLifetimeSeconds = 900;
constexpr int pollIntervalSeconds = 5;

enum class CodeState { pending, approved, denied, expired, spent };

// As the admin API and the sign-in page name it.
std::string_view stateName(CodeState state);

struct Code {
    std::string deviceCode;
    std::string userCode;
    std::string hardwareId;
    std::string name;
    CodeState state = CodeState::pending;
    std::optional<std::string> description; // given with a denial
    std::chrono::steady_clock::time_point expires;
};

// A code whose time is up can no longer be used, whether or not it was decided.
void age(Code& code);

// Random bytes in lower-case hexadecimal: device codes and credentials.
std::string randomHex(std::size_t bytes);

// Eight letters that are hard to misread, in two groups, as people type them from one screen into another.
std::string randomUserCode();

// A user code as typed: any case, with or without the hyphen or spaces.
std::string normalizedUserCode(std::string_view text);

class DeviceCodes {
public:
    // A new pending code for a computer, whose user code is unlike every other code's.
    Code open(const std::string& hardwareId, const std::string& name);

    Code* byDevice(std::string_view deviceCode);

    // By the user code as a person types it, or by the device code; aged.
    Code* named(std::string_view text);

    // Every code, each aged.
    std::vector<Code>& aged();

private:
    std::vector<Code> codes_;
};

} // namespace vorlanti::sandbox
