#pragma once

#include <optional>
#include <string>

namespace vorlanti {

// What the application learns of one running application; the system may know neither field.
struct RunningApp {
    std::optional<std::string> identifier;
    std::optional<std::string> name;

    bool operator==(const RunningApp&) const = default;
};

} // namespace vorlanti
