#pragma once

#include "service/transport.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
//   never leads from https to http. An address without a host is refused before anything is sent. The
//   Authorization header never follows a redirect to another host or port.
// - The request's timeout is a pace limit: connect within it, then the transfer ends as timed out only when,
//   over a stretch that long, it moves fewer than 1,024 bytes a second; a long download that keeps moving is
//   never cut off.
// - A content encoding is asked for and decoded only when the request allows a compressed answer.
// - Connections and TLS sessions are kept between requests, so that a second request to the same service
//   needs no new handshake.
// - Several sends may run at once from any threads. A stop request ends the transfer within milliseconds with
//   `Cancelled`.
// - A peer that answers in something other than HTTP fails with BadServerResponse; every other failure of the
//   transfer is a TransportError carrying curl's code and text.
class Web : public Transport {
public:
    struct Settings {
        // The stretch over which the pace is judged; a request's own timeout shortens it further.
        std::chrono::milliseconds window = std::chrono::seconds(60);
        // The slowest pace a transfer may keep over a whole window, in bytes a second.
        std::uint64_t slowestRate = 1024;
        // Certificates to trust instead of the system's (a test's own authority).
        std::optional<std::filesystem::path> anchors;
        // Told the proxy a request goes through (without its credentials) and the host it goes to, for the
        // diagnostics; may be called from several threads at once.
        std::function<void(const std::string& proxy, const std::string& host)> proxyUsed;
    };

    Web();
    explicit Web(Settings settings);
    ~Web() override;
    Web(const Web&) = delete;
    Web& operator=(const Web&) = delete;

    Reply send(const Request& request, std::stop_token stop = {}) override;
    Response sendInto(const Request& request, BodySink& sink, std::stop_token stop = {}) override;

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

// The request that follows an answer with this status and Location target (curl's absolute form of the
// header), or nothing when the answer is not a redirect to follow. Throws TransportError for a redirect that
// must not be followed (from https to anything else, or to a text that is not a URL).
std::optional<Request> redirectedRequest(const Request& request, int status,
                                         const std::optional<std::string>& location);

// Throws TransportError for an address that no request to it would be sent to, whatever the network says: not
// http or https, no host, or plain http to another computer.
void refuseUnusableAddress(const Url& address);

// Whether the address's host is this computer: "localhost", 127.0.0.0/8 or ::1.
bool isLoopback(const Url& address);

} // namespace vorlanti
