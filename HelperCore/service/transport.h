#pragma once

#include "wire/url.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlanti {

// HTTP header fields in the order they were set or received. Names compare without regard to case.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

    // The first field of that name, if any.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return value(name).has_value(); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    bool operator==(const Headers&) const = default;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// How a request may use cached answers. The values are the platform's numbering.
enum class CachePolicy {
    useProtocolCachePolicy = 0,
    reloadIgnoringLocalCacheData = 1,
};

// A complete HTTP request.
struct Request {
    Url url;
    std::string method = "GET";
    Headers headers;
    std::optional<std::string> body;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    // A pace limit, not a total one: the connection must be made within it, and the transfer ends as timed
    // out when, over any stretch this long, it moves fewer than 1,024 bytes a second. A large download that
    // keeps moving is never cut off.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // Whether the server may compress the answer: the transport then asks for a content encoding and decodes
    // it. Never for downloads: an archive is compressed already, and an encoding the server picks on its own
    // could unfold into far more than was sent.
    bool compressedAnswer = false;

    bool operator==(const Request&) const = default;
};

// The HTTP part of an answer: its status and header fields.
struct Response {
    int status = 0;
    Headers headers;

    bool operator==(const Response&) const = default;
};

// A whole answer: the body's bytes and the response they came with.
struct Reply {
    std::string body;
    Response response;
};

// A failure of the transfer itself (no network, host not found, TLS, timeout, refused address). `code` is
// libcurl's error code, or 0 for a refusal made before any transfer.
class TransportError : public std::runtime_error {
public:
    TransportError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The peer answered, but not with HTTP.
class BadServerResponse : public std::runtime_error {
public:
    BadServerResponse() : std::runtime_error("the server did not answer in HTTP") {}
};

// Where an answer's body goes while it arrives, so that it need never be held whole.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once with the final answer's status and header fields, before any byte of its body (a redirect
    // that is followed never reaches the sink). False declines the body: the transfer ends there and the
    // response is returned as it stands.
    virtual bool accept(const Response& response) = 0;
    // The next bytes of the body, in order. Throwing ends the transfer; the transport passes the exception on
    // unchanged.
    virtual void write(std::string_view bytes) = 0;
};

// The one way anything in the helper speaks HTTP. Implementations allow several sends at once from any
// threads. Both operations return every status to the caller (304 included) and throw the transport's own
// errors; a stop request ends the transfer promptly with `Cancelled`.
class Transport {
public:
    virtual ~Transport() = default;
    // The whole answer, its body in memory.
    virtual Reply send(const Request& request, std::stop_token stop = {}) = 0;
    // The answer's response, its body handed to `sink` as it arrives. This default goes through `send`, so
    // it holds the body whole first; a transport for real traffic overrides it.
    virtual Response sendInto(const Request& request, BodySink& sink, std::stop_token stop = {});
};

} // namespace vorlanti
