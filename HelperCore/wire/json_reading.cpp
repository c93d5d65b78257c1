#include "wire/json_reading.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

namespace {

// Builds the document from the parser's events in time linear in the body: a value goes straight into its
// place (no parent is searched again when a child ends), and a repeated key is found through an index once an
// object holds more than a few keys. As the library's own reader does, a repeated key keeps its first place
// and takes the later value. The body must be one object; any other top-level value is refused at once.
class Builder final : public Json::json_sax_t {
public:
    explicit Builder(Json& root) : root_(root) {}

    std::optional<DecodingError> error;

    bool null() override { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool value) override { return add(Json(value)) != nullptr; }
    bool number_integer(number_integer_t value) override { return add(Json(value)) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override { return add(Json(value)) != nullptr; }
    bool string(string_t& value) override { return add(Json(std::move(value))) != nullptr; }
    bool binary(binary_t& value) override { return add(Json(std::move(value))) != nullptr; }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override {
        open_.pop_back();
        indexes_.pop_back();
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }

    bool key(string_t& key) override {
        auto& members = static_cast<Members&>(open_.back()->get_ref<Json::object_t&>());
        Index& index = indexes_.back();
        std::optional<std::size_t> at;
        if (!index.empty()) {
            if (auto found = index.find(std::string_view(key)); found != index.end()) {
                at = *found;
            }
        } else {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == key) {
                    at = i;
                    break;
                }
            }
        }
        if (at) {
            slot_ = &members[*at].second; // the later value wins, in the first one's place
            return true;
        }
        members.emplace_back(std::move(key), nullptr);
        if (!index.empty()) {
            index.insert(members.size() - 1);
        } else if (members.size() == indexFrom) {
            index = Index(2 * indexFrom, KeyHash{&members}, KeyEqual{&members});
            for (std::size_t i = 0; i < members.size(); ++i) {
                index.insert(i);
            }
        }
        slot_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        if (!error) {
            error = DecodingError("", "is not valid JSON");
        }
        return false;
    }

private:
    using Members = Json::object_t::Container;
    // The index of an object's keys holds their places; the keys themselves are read from the object, so
    // that none is copied.
    struct KeyHash {
        using is_transparent = void;
        const Members* members;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
        std::size_t operator()(std::size_t at) const { return (*this)(std::string_view((*members)[at].first)); }
    };
    struct KeyEqual {
        using is_transparent = void;
        const Members* members;
        std::string_view keyOf(std::size_t at) const { return (*members)[at].first; }
        std::string_view keyOf(std::string_view key) const { return key; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return keyOf(a) == keyOf(b);
        }
    };
    using Index = std::unordered_set<std::size_t, KeyHash, KeyEqual>;
    // Objects with fewer keys are searched directly; larger ones get an index.
    static constexpr std::size_t indexFrom = 16;

    // Puts a value where the parser stands: the root, the next element of an array, or the member whose key
    // came last. Returns where it went, or null when the value may not stand there.
    Json* add(Json value) {
        if (open_.empty()) {
            if (!value.is_object()) {
                error = DecodingError("", "is not a JSON object");
                return nullptr;
            }
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(Json container) {
        if (open_.size() > static_cast<std::size_t>(maxDepth)) {
            error = DecodingError("", "nests deeper than " + std::to_string(maxDepth) + " levels");
            return false;
        }
        bool isObject = container.is_object();
        Json* placed = add(std::move(container));
        if (placed == nullptr) {
            return false;
        }
        open_.push_back(placed);
        if (isObject) {
            indexes_.emplace_back();
        }
        return true;
    }

    Json& root_;
    // The containers being filled, outermost first. A container does not move while it is open, since only
    // the innermost one grows.
    std::vector<Json*> open_;
    std::vector<Index> indexes_; // one per open object
    Json* slot_ = nullptr;
};

} // namespace

Json parseBody(std::string_view body) {
    Json root;
    Builder builder(root);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(body, &builder);
    } catch (const Json::exception&) {
        throw DecodingError("", "is not valid JSON");
    }
    if (builder.error) {
        throw *builder.error;
    }
    if (!parsed || !root.is_object()) {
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
        // A later key of the same name wins.
        fields_.insert_or_assign(convertFromSnakeCase(key), Field{key, &fieldValue});
    }
}

const FieldReader::Field* FieldReader::find(std::string_view name) const {
    auto found = fields_.find(std::string(name));
    return found == fields_.end() ? nullptr : &found->second;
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
