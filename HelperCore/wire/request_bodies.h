#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti {

// The request bodies the client writes: compact JSON in UTF-8. A text that is not valid UTF-8 cannot be
// written, and the call fails with std::invalid_argument before anything is sent.

std::string signInCodeBody(std::string_view hardwareId, std::string_view name);
std::string tokenPollBody(std::string_view deviceCode);
std::string installsBody(const std::vector<std::string>& buildIds);
std::string pushTokenBody(std::span<const std::uint8_t> token);

} // namespace vorlanti
