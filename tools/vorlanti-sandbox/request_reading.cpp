/*
 * Checks request data and converts it to plain C++ values. A handler passes the object from
 * objectBody to the field readers, which throw a 400 Answer for a bad field, while the bool checks
 * just report and leave the reaction to their caller. No state is kept between calls.
 */
#include "request_reading.h"

#include <algorithm>

namespace vorlanti::sandbox {

json objectBody(const httplib::Request& req) {
    // With exceptions turned off, a parse failure comes back as a discarded value, which must be
    // tested before the object check.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded())
        throw Answer{400, "the body is not JSON"};
    if (!body.is_object())
        throw Answer{400, "the body is not a JSON object"};
    return body;
}

std::string text(const json& body, const std::string& key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        throw Answer{400, "\"" + key + "\" must be a string"};
    return found->get<std::string>();
}

std::optional<std::string> optionalText(const json& body, const std::string& key) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return std::nullopt;
    if (!found->is_string())
        throw Answer{400, "\"" + key + "\" must be a string when given"};
    return found->get<std::string>();
}

bool isIdentifier(std::string_view text) {
    // Refusing a leading dot also rules out "." and "..", which would act as path steps in an
    // address.
    if (text.empty() || text.size() > 128 || text.front() == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

std::string identifier(const json& body, const std::string& key) {
    std::string value = text(body, key);
    if (!isIdentifier(value))
        throw Answer{400, "\"" + key +
                              "\" must be 1 to 128 letters, digits, '.', '_' or '-', not starting with '.'"};
    return value;
}

// `high` must not be negative: the unsigned branch casts it to uint64_t, where -1 would become the
// largest value and let every number pass the upper check.
std::int64_t whole(const json& body, const std::string& key, std::int64_t fallback, std::int64_t low,
                   std::int64_t high) {
    auto found = body.find(key);
    if (found == body.end() || found->is_null())
        return fallback;
    const std::string range = " between " + std::to_string(low) + " and " + std::to_string(high);
    // Floats are refused even when integral, so 3.0 fails where 3 passes.
    if (!found->is_number_integer())
        throw Answer{400, "\"" + key + "\" must be a whole number" + range};
    // A number past the signed range arrives unsigned and must not wrap into it.
    const bool inRange = found->is_number_unsigned()
                             ? found->get<std::uint64_t>() <= static_cast<std::uint64_t>(high) &&
                                   found->get<std::int64_t>() >= low
                             : found->get<std::int64_t>() >= low && found->get<std::int64_t>() <= high;
    // With low -5 and high 100, 18446744073709551615 would convert to -1 and look valid; the
    // unsigned comparison with 100 rejects it first.
    if (!inRange)
        throw Answer{400, "\"" + key + "\" must be a whole number" + range};
    return found->get<std::int64_t>();
}

// Empty text passes, so a caller that needs a certain length checks it separately.
bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isBearer(std::string_view header) {
    constexpr std::string_view scheme = "bearer ";
    // The size test demands at least one character after the space and keeps std::equal from
    // reading past the header's end.
    return header.size() > scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), header.begin(), [](char expected, char given) {
               return expected == std::tolower(static_cast<unsigned char>(given));
           });
}

bool namesVersion(std::string_view header, std::string_view version) {
    std::size_t start = 0;
    // After the last tag, start becomes size + 1 and ends the loop. For `"a", W/"b"` and version
    // b, the first pass compares a, the second strips the space, W/ and quotes, and matches b.
    while (start <= header.size()) {
        std::size_t end = header.find(',', start);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view tag = header.substr(start, end - start);
        while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t'))
            tag.remove_prefix(1);
        while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t'))
            tag.remove_suffix(1);
        if (tag == "*")
            return true;
        if (tag.starts_with("W/"))
            tag.remove_prefix(2);
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
            tag = tag.substr(1, tag.size() - 2);
        if (!tag.empty() && tag == version)
            return true;
        start = end + 1;
    }
    return false;
}

bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Paths are compared by component, not by character, so /a/bc is not within /a/b. Equal paths
    // count as within.
    auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

} // namespace vorlanti::sandbox
