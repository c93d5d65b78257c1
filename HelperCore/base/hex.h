#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorlanti {

// Every byte as two lower-case hexadecimal digits, in order, with no separator.
std::string lowerHex(std::span<const std::uint8_t> bytes);

} // namespace vorlanti
