/*
 * Makes the codes of a sign-in and finds them again, by device code or by user code however it was
 * typed. Codes sit in one vector and nothing here removes them, so a pointer handed out holds
 * until the next open(), which may move them. No timer expires a code: its state is brought up to
 * date by age() when it is looked up, except in byDevice(), whose caller has to do it.
 */
#include "device_codes.h"

#include "base/hex.h"

#include <algorithm>
#include <openssl/rand.h>
#include <stdexcept>

namespace vorlanti::sandbox {

std::string_view stateName(CodeState state) {
    switch (state) {
    case CodeState::pending:
        return "pending";
    case CodeState::approved:
        return "approved";
    case CodeState::denied:
        return "denied";
    case CodeState::expired:
        return "expired";
    case CodeState::spent:
        return "spent";
    }
    return "unknown";
}

// An approved code that was not swapped in time expires too, while denied and spent codes keep
// their state.
void age(Code& code) {
    if ((code.state == CodeState::pending || code.state == CodeState::approved) &&
        std::chrono::steady_clock::now() >= code.expires)
        code.state = CodeState::expired;
}

std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        throw std::runtime_error("no random bytes");
    return lowerHex(random);
}

std::string randomUserCode() {
    static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
    std::string code;
    while (code.size() < 9) {
        if (code.size() == 4) {
            code += '-';
            continue;
        }
        // 240 is 12 times the 20 letters. A byte of 45 gives letter 5, 'H'; a byte of 245 adds
        // nothing and the loop draws again.
        unsigned char byte = 0;
        if (RAND_bytes(&byte, 1) != 1)
            throw std::runtime_error("no random bytes");
        // Bytes past the last whole multiple of the alphabet would favour its first letters.
        if (byte < 240)
            code += letters[byte % letters.size()];
    }
    return code;
}

std::string normalizedUserCode(std::string_view text) {
    std::string code;
    for (char c : text) {
        if (c == '-' || c == ' ')
            continue;
        code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return code;
}

Code DeviceCodes::open(const std::string& hardwareId, const std::string& name) {
    Code code{.deviceCode = randomHex(32), .hardwareId = hardwareId, .name = name};
    // The new code is not in the list yet, so it cannot clash with itself; expired and spent codes
    // still count.
    do {
        code.userCode = randomUserCode();
    } while (named(code.userCode));
    code.expires = std::chrono::steady_clock::now() + std::chrono::seconds(codeLifetimeSeconds);
    codes_.push_back(code);
    return code;
}

Code* DeviceCodes::byDevice(std::string_view deviceCode) {
    auto found = std::find_if(codes_.begin(), codes_.end(),
                              [&](const Code& code) { return code.deviceCode == deviceCode; });
    return found == codes_.end() ? nullptr : &*found;
}

Code* DeviceCodes::named(std::string_view text) {
    const std::string typed = normalizedUserCode(text);
    // The device code must match exactly, while "bcdf ghjk" finds "BCDF-GHJK".
    auto found = std::find_if(codes_.begin(), codes_.end(), [&](const Code& code) {
        return code.deviceCode == text || (!typed.empty() && normalizedUserCode(code.userCode) == typed);
    });
    if (found == codes_.end())
        return nullptr;
    age(*found);
    return &*found;
}

std::vector<Code>& DeviceCodes::aged() {
    for (Code& code : codes_)
        age(code);
    return codes_;
}

} // namespace vorlanti::sandbox
