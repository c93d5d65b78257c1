#include "service/web.h"

#include "cancelled.h"
#include "vorlanti_version.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <chrono>
#include <curl/curl.h>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string_view>

namespace vorlanti {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxRedirects = 16;
// How often a transfer with nothing to do looks at its idle clock; a stop request wakes it at once.
constexpr auto idleCheckInterval = std::chrono::milliseconds(200);
// The most a Content-Length may make us set aside before the body arrives.
constexpr std::size_t maxReserve = std::size_t{256} << 20;

std::string lowered(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start");
        }
    });
}

int effectivePort(const Url& url) {
    if (auto port = url.port()) {
        return *port;
    }
    return lowered(url.scheme().value_or("")) == "https" ? 443 : 80;
}

bool sameOrigin(const Url& a, const Url& b) {
    return lowered(a.host().value_or("")) == lowered(b.host().value_or("")) &&
           effectivePort(a) == effectivePort(b);
}

Headers without(const Headers& headers, std::string_view lowerCaseName) {
    Headers kept;
    for (const auto& [name, value] : headers.fields()) {
        if (lowered(name) != lowerCaseName) {
            kept.add(name, value);
        }
    }
    return kept;
}

// Refuses, before anything is sent, an address we must not speak to.
void checkAddress(const Url& url) {
    std::string scheme = lowered(url.scheme().value_or(""));
    if (scheme == "https") {
        return;
    }
    if (scheme != "http") {
        throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                             "the address " + url.absoluteString() + " is not an http or https address");
    }
    if (!isLoopback(url)) {
        throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                             "the address " + url.absoluteString() +
                                 " is not secure; plain http is allowed only to this "
                                 "computer");
    }
}

void checkHeaderText(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("a header field of the request holds a line break");
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One request and its answer, without following redirects.
class Hop {
public:
    explicit Hop(const Request& request) : request_(request) {}

    // Runs the transfer to its end. Returns normally with an answer, or throws.
    void run(std::stop_token stop);

    int status() const { return status_; }
    Headers& headers() { return headers_; }
    std::string& body() { return body_; }
    std::optional<std::string> redirectTarget() const { return redirect_; }

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    void configure(CURL* easy, curl_slist*& headerList);
    [[noreturn]] void fail(CURLcode code);

    const Request& request_;
    char errorText_[CURL_ERROR_SIZE] = {};
    std::exception_ptr callbackError_;
    int status_ = 0;
    Headers headers_;
    std::string body_;
    std::optional<std::string> redirect_;
    Clock::time_point lastActivity_ = Clock::now();
};

std::size_t Hop::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    try {
        hop->body_.append(data, size * count);
        hop->lastActivity_ = Clock::now();
        return size * count;
    } catch (...) {
        hop->callbackError_ = std::current_exception();
        return 0; // makes curl end the transfer with CURLE_WRITE_ERROR
    }
}

std::size_t Hop::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    std::string_view line(data, size * count);
    hop->lastActivity_ = Clock::now();
    try {
        if (line.starts_with("HTTP/")) {
            hop->headers_ = Headers(); // a new response begins (after a 100 Continue, say)
            return line.size();
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return size * count;
        }
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        if (lowered(std::string(name)) == "content-length") {
            std::size_t length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && end == value.data() + value.size()) {
                hop->body_.reserve(std::min(length, maxReserve));
            }
        }
        hop->headers_.add(std::string(name), std::string(value));
        return size * count;
    } catch (...) {
        hop->callbackError_ = std::current_exception();
        return 0;
    }
}

void Hop::configure(CURL* easy, curl_slist*& headerList) {
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // followed by hand, so every hop is checked
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);

    const std::string& method = request_.method;
    if (method == "GET" && !request_.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // curl reads the body from the request itself, which outlives the transfer.
        const char* body = request_.body ? request_.body->data() : "";
        std::size_t size = request_.body ? request_.body->size() : 0;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    }

    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headerList, line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        headerList = grown;
    };
    for (const auto& [name, value] : request_.headers.fields()) {
        checkHeaderText(name);
        checkHeaderText(value);
        append(name + ": " + value);
    }
    // curl would otherwise add a form content type to a body, and wait for "100 Continue" on large ones.
    if (!request_.headers.contains("Content-Type")) {
        append("Content-Type:");
    }
    append("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, VORLANTI_USER_AGENT);
}

void Hop::fail(CURLcode code) {
    if (callbackError_) {
        std::rethrow_exception(callbackError_);
    }
    switch (code) {
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: // a reply without an HTTP status line, taken by curl for HTTP/0.9
        throw BadServerResponse();
    default:
        throw TransportError(code, errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(code));
    }
}

void Hop::run(std::stop_token stop) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start a request");
    }
    curl_slist* rawList = nullptr;
    std::unique_ptr<curl_slist, ListDeleter> headerList;
    try {
        configure(easy.get(), rawList);
    } catch (...) {
        curl_slist_free_all(rawList);
        throw;
    }
    headerList.reset(rawList);

    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
        throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start a request");
    }
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy.get()};

    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    lastActivity_ = Clock::now();
    curl_off_t lastUploaded = 0;

    while (true) {
        if (stop.stop_requested()) {
            throw Cancelled();
        }
        int running = 0;
        CURLMcode performed = curl_multi_perform(multi.get(), &running);
        if (performed != CURLM_OK) {
            throw TransportError(CURLE_FAILED_INIT, curl_multi_strerror(performed));
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            if (message->data.result != CURLE_OK) {
                fail(message->data.result);
            }
            long status = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
            status_ = static_cast<int>(status);
            char* location = nullptr;
            curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
            if (location != nullptr) {
                redirect_ = location;
            }
            return;
        }

        curl_off_t uploaded = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (uploaded != lastUploaded) {
            lastUploaded = uploaded;
            lastActivity_ = Clock::now();
        }
        auto idle = Clock::now() - lastActivity_;
        if (idle >= request_.timeout) {
            throw TransportError(CURLE_OPERATION_TIMEDOUT, "the request timed out");
        }
        auto wait = std::min<Clock::duration>(idleCheckInterval, request_.timeout - idle);
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
        CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(waitMs), nullptr);
        if (polled != CURLM_OK) {
            throw TransportError(CURLE_FAILED_INIT, curl_multi_strerror(polled));
        }
    }
}

} // namespace

bool isLoopback(const Url& address) {
    std::string host = lowered(address.host().value_or(""));
    if (host == "localhost" || host == "localhost.") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

std::optional<Request> redirectedRequest(const Request& request, int status,
                                         const std::optional<std::string>& location) {
    bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!isRedirect || !location) {
        return std::nullopt;
    }
    auto target = Url::parse(*location);
    if (!target) {
        throw TransportError(CURLE_URL_MALFORMAT, "the server redirected to an address that is not a URL");
    }
    std::string from = lowered(request.url.scheme().value_or(""));
    std::string to = lowered(target->scheme().value_or(""));
    if (from == "https" && to != "https") {
        throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                             "the server redirected a secure request to " + target->absoluteString());
    }

    Request next = request;
    next.url = *target;
    bool becomesGet = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
    if (becomesGet) {
        next.method = "GET";
        next.body.reset();
        next.headers = without(next.headers, "content-type");
    }
    if (!sameOrigin(request.url, *target)) {
        next.headers = without(next.headers, "authorization");
    }
    return next;
}

Web::Web() {
    initializeCurlOnce();
}

Reply Web::send(const Request& original, std::stop_token stop) {
    Request request = original;
    for (int redirects = 0;; ++redirects) {
        checkAddress(request.url);
        Hop hop(request);
        hop.run(stop);
        auto next = redirectedRequest(request, hop.status(), hop.redirectTarget());
        if (!next) {
            return Reply{std::move(hop.body()), Response{hop.status(), std::move(hop.headers())}};
        }
        if (redirects == maxRedirects) {
            throw TransportError(CURLE_TOO_MANY_REDIRECTS, "the server redirected too many times");
        }
        request = std::move(*next);
    }
}

} // namespace vorlanti
