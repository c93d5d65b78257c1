#include "wire/json_reading.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace vorlanti {

namespace {

// Deeper nesting than this is refused rather than parsed: no record comes near it, and it keeps a hostile
// body from costing unbounded work. The platform's own JSON reader draws the line at the same depth.
constexpr int maxDepth = 512;

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::string describeKey(const std::string& key) {
    return key.empty() ? "the body" : "\"" + key + "\"";
}

std::string readString(const Json& value, const std::string& path) {
    if (!value.is_string()) {
        throw DecodingError(path, "is not a string");
    }
    return value.get<std::string>();
}

std::int64_t readInteger(const Json& value, const std::string& path) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(number);
        }
        throw DecodingError(path, "does not fit a 64-bit integer");
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        // 2^63 is exactly representable; anything at or above it does not fit, nor does anything below -2^63.
        constexpr double limit = 9223372036854775808.0;
        if (std::isfinite(number) && number >= -limit && number < limit && std::trunc(number) == number) {
            return static_cast<std::int64_t>(number);
        }
        throw DecodingError(path, "is not a whole number that fits a 64-bit integer");
    }
    throw DecodingError(path, "is not a number");
}

Url readUrl(const Json& value, const std::string& path) {
    auto url = Url::parse(readString(value, path));
    if (!url) {
        throw DecodingError(path, "is not a URL");
    }
    return *url;
}

} // namespace

DecodingError::DecodingError(std::string key, const std::string& problem)
    : std::runtime_error("the server's answer could not be read: " + describeKey(key) + " " + problem),
      key_(std::move(key)) {}

std::string convertFromSnakeCase(std::string_view key) {
    if (key.find('_') == std::string_view::npos) {
        return std::string(key);
    }
    std::size_t first = key.find_first_not_of('_');
    if (first == std::string_view::npos) {
        return std::string(key); // nothing but underscores
    }
    std::size_t last = key.find_last_not_of('_');
    std::string_view leading = key.substr(0, first);
    std::string_view trailing = key.substr(last + 1);
    std::string_view middle = key.substr(first, last + 1 - first);

    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= middle.size();) {
        std::size_t end = middle.find('_', start);
        if (end == std::string_view::npos) {
            end = middle.size();
        }
        if (end > start) {
            pieces.push_back(middle.substr(start, end - start));
        }
        start = end + 1;
    }

    std::string result(leading);
    if (pieces.size() == 1) {
        result += pieces.front();
    } else {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            std::string_view piece = pieces[i];
            for (std::size_t j = 0; j < piece.size(); ++j) {
                result += (i > 0 && j == 0) ? upper(piece[j]) : lower(piece[j]);
            }
        }
    }
    result += trailing;
    return result;
}

Json parseBody(std::string_view body) {
    Json root;
    try {
        root = Json::parse(body, [](int depth, Json::parse_event_t, Json&) {
            if (depth > maxDepth) {
                throw DecodingError("", "nests deeper than " + std::to_string(maxDepth) + " levels");
            }
            return true;
        });
    } catch (const Json::exception&) {
        throw DecodingError("", "is not valid JSON");
    }
    if (!root.is_object()) {
        throw DecodingError("", "is not a JSON object");
    }
    return root;
}

FieldReader::FieldReader(const Json& value, std::string path) : path_(std::move(path)) {
    if (!value.is_object()) {
        throw DecodingError(path_, "is not an object");
    }
    fields_.reserve(value.size());
    for (const auto& [key, fieldValue] : value.items()) {
        std::string name = convertFromSnakeCase(key);
        auto existing = std::ranges::find(fields_, name, &Field::name);
        if (existing != fields_.end()) {
            *existing = Field{std::move(name), key, &fieldValue};
        } else {
            fields_.push_back(Field{std::move(name), key, &fieldValue});
        }
    }
}

const FieldReader::Field* FieldReader::find(std::string_view name) const {
    for (const auto& field : fields_) {
        if (field.name == name) {
            return &field;
        }
    }
    return nullptr;
}

std::string FieldReader::pathTo(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::string FieldReader::snakeCaseOf(std::string_view name) {
    std::string result;
    for (char c : name) {
        if (std::isupper(static_cast<unsigned char>(c))) {
            result += '_';
            result += lower(c);
        } else {
            result += c;
        }
    }
    return result;
}

std::string FieldReader::string(std::string_view field) const {
    return required(field, readString);
}

std::optional<std::string> FieldReader::optionalString(std::string_view field) const {
    return optional(field, readString);
}

std::int64_t FieldReader::integer(std::string_view field) const {
    return required(field, readInteger);
}

Url FieldReader::url(std::string_view field) const {
    return required(field, readUrl);
}

std::map<std::string, Url> FieldReader::urlMap(std::string_view field) const {
    return required(field, [](const Json& value, const std::string& path) {
        if (!value.is_object()) {
            throw DecodingError(path, "is not an object");
        }
        std::map<std::string, Url> result;
        for (const auto& [key, element] : value.items()) {
            result.insert_or_assign(key, readUrl(element, path + "." + key));
        }
        return result;
    });
}

} // namespace vorlanti
