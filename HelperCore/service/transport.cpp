#include "service/transport.h"

#include <algorithm>
#include <cctype>

namespace vorlanti {

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace

std::optional<std::string> Headers::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (equalIgnoringCase(fieldName, name)) {
            return fieldValue;
        }
    }
    return std::nullopt;
}

} // namespace vorlanti
