/*
 * Looks up header fields by name in any letter case, and passes a complete answer on to a sink.
 */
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

// When a name occurs twice, the first field wins.
std::optional<std::string> Headers::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (equalIgnoringCase(fieldName, name)) {
            return fieldValue;
        }
    }
    return std::nullopt;
}

Response Transport::sendInto(const Request& request, BodySink& sink, std::stop_token stop) {
    Reply reply = send(request, stop);
    // `accept` runs first and can decline the body; an empty body causes no `write`.
    if (sink.accept(reply.response) && !reply.body.empty()) {
        sink.write(reply.body);
    }
    return reply.response;
}

} // namespace vorlanti
