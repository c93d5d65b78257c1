#pragma once

// Reading what a request brings: its JSON body's fields, its credential, its If-None-Match. What cannot be
// used is thrown as a 400 `Answer` that says which field is wrong.

#include "http_replies.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorlanti::sandbox {

// The largest body the server reads.
constexpr std::size_t largestBody = 1 << 20;

// The body as a JSON object.
json objectBody(const httplib::Request& req);

std::string text(const json& body, const std::string& key);
std::optional<std::string> optionalText(const json& body, const std::string& key);

// Identifiers become parts of download addresses, so they keep to characters that need no escaping there.
bool isIdentifier(std::string_view text);
std::string identifier(const json& body, const std::string& key);

// A whole number from low to high; `fallback` when the key is absent or null.
std::int64_t whole(const json& body, const std::string& key, std::int64_t fallback, std::int64_t low,
                   std::int64_t high);

bool isLowerHex(std::string_view text);

// "Bearer " in any case, as the scheme name is case-insensitive.
bool isBearer(std::string_view header);

// Whether an If-None-Match header names this version: a list of entity tags, quoted, possibly weak, or "*".
bool namesVersion(std::string_view header, std::string_view version);

// Whether `inner` lies inside `outer`, both canonical.
bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

} // namespace vorlanti::sandbox
