/*
 * Learns a download's size by asking for its first byte and reading the answer's headers. The sink
 * copies those headers and declines the body, so the answer is judged once the transfer is over: a
 * 206 gives the total in Content-Range, a 200 gives Content-Length.
 */
#include "fetch/download_size.h"

#include "base/cancelled.h"
#include "fetch/http_fields.h"

#include <chrono>
#include <string_view>

namespace vorlanti {

namespace {

// Takes the answer's headers and declines every body.
class HeadersOnly : public BodySink {
public:
    bool accept(const Response& response) override {
        response_ = response;
        return false;
    }
    void write(std::string_view) override {}
    const std::optional<Response>& response() const { return response_; }

private:
    std::optional<Response> response_;
};

} // namespace

std::optional<std::uint64_t> downloadSize(Transport& transport, const Url& address, std::stop_token stop) {
    Request request{.url = address,
                    .method = "GET",
                    .cachePolicy = CachePolicy::useProtocolCachePolicy,
                    .timeout = std::chrono::seconds(60)};
    request.headers.add("Range", "bytes=0-0");
    HeadersOnly sink;
    try {
        transport.sendInto(request, sink, stop);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        // A failed request only costs the estimate, while Cancelled passes through above, so that
        // a stop is not taken for an unknown size.
        return std::nullopt;
    }
    if (stop.stop_requested())
        throw Cancelled();
    const std::optional<Response>& response = sink.response();
    if (!response)
        return std::nullopt;
    if (response->status == 206) {
        // "bytes 0-0/TOTAL"; a total of "*" is not known.
        const std::optional<std::string> range = response->headers.value("Content-Range");
        if (!range)
            return std::nullopt;
        const std::size_t slash = range->rfind('/');
        // For "bytes 0-0/5000" the slash is at index 9 and the text after it gives 5000; "*" is no
        // number, so decimal gives none.
        return slash == std::string::npos ? std::nullopt
                                          : decimal(std::string_view(*range).substr(slash + 1));
    }
    if (response->status == 200) {
        const std::optional<std::string> length = response->headers.value("Content-Length");
        return length ? decimal(*length) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace vorlanti
