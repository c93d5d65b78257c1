/*
 * Reads the header fields that ranged requests depend on, and gives none for a malformed number or
 * range instead of a partly read value.
 */
#include "fetch/http_fields.h"

#include <charconv>

namespace vorlanti {

std::optional<std::string> validatorOf(const Response& response) {
    if (std::optional<std::string> etag = response.headers.value("ETag"); etag && !etag->starts_with("W/"))
        return etag;
    return response.headers.value("Last-Modified");
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so "12x" is caught by
    // `end`; a number past 64 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<ContentRange> contentRangeOf(const std::optional<std::string>& field) {
    constexpr std::string_view prefix = "bytes ";
    if (!field || !field->starts_with(prefix))
        return std::nullopt;
    const std::string_view range = std::string_view(*field).substr(prefix.size());
    const std::size_t dash = range.find('-');
    const std::size_t slash = range.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = decimal(range.substr(0, dash));
    const auto last = decimal(range.substr(dash + 1, slash - dash - 1));
    const auto size = decimal(range.substr(slash + 1));
    // LAST is inclusive, so it must stay below SIZE: "0-99/100" passes and "0-100/100" does not.
    if (!first || !last || !size || *last < *first || *last >= *size)
        return std::nullopt;
    return ContentRange{*first, *last, *size};
}

} // namespace vorlanti
