#pragma once

#include "wire/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorlanti {

// The service's explanation of why it refused something, as the user is to see it. The text is only ever
// shown; `link` is kept only when the first web address it names parses as a URL.
struct Refusal {
    // Builds a refusal from the service's raw text: a leading code word ("device-limit: ") is dropped, and
    // the first word starting with "https://" or "http://", trimmed of '.', ',', ';' and ')' at its ends,
    // becomes the link when it parses.
    explicit Refusal(std::string_view text);

    std::string message;
    std::optional<Url> link;

    bool operator==(const Refusal&) const = default;
};

} // namespace vorlanti
