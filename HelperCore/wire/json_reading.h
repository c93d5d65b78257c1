#pragma once

#include "wire/url.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlanti {

// Document order is kept so that, when two keys convert to the same field name, the later one wins.
using Json = nlohmann::ordered_json;

// A body that breaks a reading rule. `key` names the offending key as a path from the body's top
// ("plugins[1].downloads.au"); it is empty when the body as a whole is at fault.
class DecodingError : public std::runtime_error {
public:
    DecodingError(std::string key, const std::string& problem);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

// The service's snake-case key in the records' camel case: "verification_uri_complete" becomes
// "verificationUriComplete"; a key without an underscore is kept as it is.
std::string convertFromSnakeCase(std::string_view key);

// Parses a response body that must be one JSON object.
Json parseBody(std::string_view body);

// Reads the fields of one JSON object that stands for a record, by the reading rules: keys converted from
// snake case before matching, unmatched keys ignored, missing or null required fields and wrongly typed
// fields refused.
class FieldReader {
public:
    FieldReader(const Json& value, std::string path);

    std::string string(std::string_view field) const;
    std::optional<std::string> optionalString(std::string_view field) const;
    std::int64_t integer(std::string_view field) const;
    Url url(std::string_view field) const;
    // A map's keys are taken as they stand, without conversion.
    std::map<std::string, Url> urlMap(std::string_view field) const;

    // Arrays of records: every element must decode through T::read(FieldReader), or the whole array fails.
    template <class T>
    std::vector<T> array(std::string_view field) const {
        return required(field,
                        [](const Json& value, const std::string& path) { return readArray<T>(value, path); });
    }
    template <class T>
    std::optional<std::vector<T>> optionalArray(std::string_view field) const {
        return optional(field,
                        [](const Json& value, const std::string& path) { return readArray<T>(value, path); });
    }

private:
    // A member of the object: its key as the body spells it (the text lives in the document), and its value.
    struct Field {
        std::string_view key;
        const Json* value;
    };

    const Field* find(std::string_view name) const;
    std::string pathTo(std::string_view key) const;

    template <class Read>
    auto required(std::string_view name, Read read) const {
        const Field* field = find(name);
        if (field == nullptr || field->value->is_null()) {
            std::string key = field ? std::string(field->key) : snakeCaseOf(name);
            throw DecodingError(pathTo(key), field ? "is null" : "is missing");
        }
        return read(*field->value, pathTo(field->key));
    }

    template <class Read>
    auto optional(std::string_view name, Read read) const -> std::optional<decltype(read(Json(), ""))> {
        const Field* field = find(name);
        if (field == nullptr || field->value->is_null()) {
            return std::nullopt;
        }
        return read(*field->value, pathTo(field->key));
    }

    template <class T>
    static std::vector<T> readArray(const Json& value, const std::string& path) {
        if (!value.is_array()) {
            throw DecodingError(path, "is not an array");
        }
        std::vector<T> result;
        result.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            result.push_back(T::read(FieldReader(value[i], path + "[" + std::to_string(i) + "]")));
        }
        return result;
    }

    static std::string snakeCaseOf(std::string_view name);

    std::string path_;
    std::unordered_map<std::string, Field> fields_;
};

// Decodes a whole response body as the record T, or throws the DecodingError naming the offending key. No
// partial record is ever returned.
template <class T>
T decode(std::string_view body) {
    const Json root = parseBody(body);
    return T::read(FieldReader(root, ""));
}

} // namespace vorlanti
