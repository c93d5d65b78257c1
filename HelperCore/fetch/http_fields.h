#pragma once

#include "service/transport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlanti {

// What If-Range may carry back: a strong ETag, else Last-Modified (a weak ETag cannot validate a range).
std::optional<std::string> validatorOf(const Response& response);

// A decimal number that is all of `text`.
std::optional<std::uint64_t> decimal(std::string_view text);

// A Content-Range of "bytes FIRST-LAST/SIZE".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t size = 0;
};
std::optional<ContentRange> contentRangeOf(const std::optional<std::string>& field);

} // namespace vorlanti
