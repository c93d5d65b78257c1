#pragma once

#include "service/transport.h"

#include <optional>
#include <string>

namespace vorlanti {

// The Transport the application uses, over libcurl.
//
// - No cache: nothing of one request (answers, cookies, credentials) outlives it, and a 304 always reaches
// the
//   caller as 304.
// - Redirects are followed (at most 16), with the platform's rules: 301/302 turn a POST into a GET, 303 turns
//   anything but HEAD into a GET, 307/308 repeat the request as it was.
// - Certificates are verified. Plain http is refused unless the host is a loopback address, and a redirect
// never
//   leads from https to http. The Authorization header never follows a redirect to another host or port.
// - The request's timeout is an idle limit: connect within it, then the transfer ends only when no byte has
// moved
//   for that long; a long download that keeps moving is never cut off.
// - Several sends may run at once from any threads. A stop request ends the transfer within milliseconds with
//   `Cancelled`.
// - A peer that answers in something other than HTTP fails with BadServerResponse; every other failure of the
//   transfer is a TransportError carrying curl's code and text.
class Web : public Transport {
public:
    Web();
    Reply send(const Request& request, std::stop_token stop = {}) override;
};

// The request that follows an answer with this status and Location target (curl's absolute form of the
// header), or nothing when the answer is not a redirect to follow. Throws TransportError for a redirect that
// must not be followed (from https to anything else, or to a text that is not a URL).
std::optional<Request> redirectedRequest(const Request& request, int status,
                                         const std::optional<std::string>& location);

// Whether the address's host is this computer: "localhost", 127.0.0.0/8 or ::1.
bool isLoopback(const Url& address);

} // namespace vorlanti
