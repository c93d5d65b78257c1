#include "service/web.h"

#include "base/cancelled.h"
#include "service/desktop_proxy.h"
#include "vorlanti_version.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <curl/curl.h>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <vector>

namespace vorlanti {

namespace {

using Clock = std::chrono::steady_clock;

// Counts redirects followed, not requests sent: the seventeenth request may still go out, and only
// a redirect in its answer makes sendInto throw.
constexpr int maxRedirects = 16;

std::string lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for a negative char, which
    // a byte above 127 can be.
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Must run before other curl calls, so Web's constructor calls it before building Shared. If the
// start fails, the exception leaves the once_flag unset and the next Web tries again.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start");
        }
    });
}

// An explicit port, or else the scheme's default, so that an https address without a port and one
// with port 443 compare as equal. Every scheme other than https counts as 80.
int effectivePort(const Url& url) {
    if (auto port = url.port()) {
        return *port;
    }
    return lowered(url.scheme().value_or("")) == "https" ? 443 : 80;
}

// Decides whether redirectedRequest keeps the Authorization header. Host names compare without
// regard to case, and the scheme counts only through its default port.
bool sameOrigin(const Url& a, const Url& b) {
    return lowered(a.host().value_or("")) == lowered(b.host().value_or("")) &&
           effectivePort(a) == effectivePort(b);
}

// Drops every field of that name and keeps the others in order. Only the field's own name is
// lowered here, so the name passed in must already be lower case or nothing would match.
Headers without(const Headers& headers, std::string_view lowerCaseName) {
    Headers kept;
    for (const auto& [name, value] : headers.fields()) {
        if (lowered(name) != lowerCaseName) {
            kept.add(name, value);
        }
    }
    return kept;
}

// An http or https address must name the host to speak to.
void checkHost(const Url& url) {
    if (url.host().value_or("").empty()) {
        throw TransportError(CURLE_URL_MALFORMAT, "the address " + url.absoluteString() + " names no host");
    }
}

// Refuses, before anything is sent, an address we must not speak to.
void checkAddress(const Url& url) {
    std::string scheme = lowered(url.scheme().value_or(""));
    if (scheme == "https") {
        checkHost(url);
        return;
    }
    if (scheme != "http") {
        throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                             "the address " + url.absoluteString() + " is not an http or https address");
    }
    // An empty host is not loopback either, so this goes first to report the missing host rather
    // than an insecure address.
    checkHost(url);
    if (!isLoopback(url)) {
        throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                             "the address " + url.absoluteString() +
                                 " is not secure; plain http is allowed only to this "
                                 "computer");
    }
}

// A line break would start a further header line, and a NUL would cut the text short where curl
// reads it as a C string. The explicit length of 3 keeps the NUL in the set searched for.
void checkHeaderText(std::string_view text) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument("a header field of the request holds a line break");
    }
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// redirectedRequest tests the same five statuses, and the two must agree: a status listed only
// here would lose its body without being followed, and one listed only there would go to the sink
// and end the send.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The pace rule: samples of the bytes moved so far, the oldest one at least a window old once the transfer
// has run that long. Fewer than the window's share of bytes since then ends the transfer.
class Pace {
public:
    Pace(std::chrono::milliseconds timeout, const Web::Settings& settings)
        : window_(std::min(timeout, settings.window)),
          sampleEvery_(std::clamp<Clock::duration>(window_ / 16, std::chrono::milliseconds(1),
                                                   std::chrono::milliseconds(200))),
          least_(std::max<std::uint64_t>(1, settings.slowestRate *
                                                static_cast<std::uint64_t>(window_.count()) / 1000)),
          started_(Clock::now()) {}

    // How long a wait for the transfer lasts at most, so that the samples keep their spacing.
    Clock::duration sampleEvery() const { return sampleEvery_; }

    // Takes the bytes moved so far; true when the last window moved too few of them.
    bool tooSlow(std::uint64_t moved) {
        const auto now = Clock::now();
        if (samples_.empty() || now - samples_.back().first >= sampleEvery_) {
            samples_.emplace_back(now, moved);
        }
        while (samples_.size() >= 2 && samples_[1].first <= now - window_) {
            samples_.pop_front();
        }
        return now - started_ >= window_ && samples_.front().first <= now - window_ &&
               moved - samples_.front().second < least_;
    }

private:
    std::chrono::milliseconds window_;
    Clock::duration sampleEvery_;
    std::uint64_t least_;
    Clock::time_point started_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// One request and its answer, without following redirects.
class Hop {
public:
    // `proxy`: the desktop's proxy for this request, or none for a direct connection.
    Hop(const Request& request, const Web::Settings& settings, BodySink& sink,
        std::optional<std::string> proxy)
        : request_(request), settings_(settings), sink_(sink), proxy_(std::move(proxy)) {}

    // Runs the transfer to its end on a multi handle that nothing else uses meanwhile. Returns normally with
    // an answer (also when the sink declined its body), or throws.
    void run(CURLM* multi, CURLSH* share, std::stop_token stop);

    int status() const { return status_; }
    // Not const, so that sendInto can move the fields into the Response.
    Headers& headers() { return headers_; }
    std::optional<std::string> redirectTarget() const { return redirect_; }
    // Whether the sink has been offered this answer.
    bool offered() const { return body_ == Body::sink || body_ == Body::declined; }
    bool declined() const { return body_ == Body::declined; }

private:
    // What becomes of the body: not known before the headers end; skipped when the answer is a redirect to
    // follow; handed to the sink; or declined by it.
    enum class Body { undecided, skip, sink, declined };

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    void decide(int status);
    void configure(CURL* easy, CURLSH* share, curl_slist*& headerList);
    // A handle set up for this request, and the header list it holds on to.
    std::pair<std::unique_ptr<CURL, EasyDeleter>, std::unique_ptr<curl_slist, ListDeleter>>
    prepare(CURLSH* share);
    // Takes the transfer's end, if the multi handle reports it: its status and where it redirects to, or the
    // failure thrown. True once it has ended.
    bool ended(CURLM* multi, CURL* easy);
    [[noreturn]] void fail(CURLcode code);

    const Request& request_;
    const Web::Settings& settings_;
    BodySink& sink_;
    const std::optional<std::string> proxy_;
    char errorText_[CURL_ERROR_SIZE] = {};
    // What a callback threw. An exception must not unwind through curl's C code, so it waits here
    // until fail rethrows it.
    std::exception_ptr callbackError_;
    int status_ = 0;
    int lineStatus_ = 0; // from the status line of the answer being received
    Headers headers_;
    Body body_ = Body::undecided;
    // A copy, because curl's own string does not outlive the easy handle, which run destroys.
    std::optional<std::string> redirect_;
    std::uint64_t received_ = 0; // header and body bytes, for the pace rule
};

// Settles what happens to the body. A redirect status with no Location, or an empty one, cannot be
// followed and goes to the sink as an ordinary answer. If accept throws, body_ stays undecided and
// the calling callback stores the exception.
void Hop::decide(int status) {
    auto location = headers_.value("Location");
    if (isRedirectStatus(status) && location && !location->empty()) {
        body_ = Body::skip;
        return;
    }
    body_ = sink_.accept(Response{status, headers_}) ? Body::sink : Body::declined;
}

std::size_t Hop::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    std::size_t length = size * count;
    try {
        hop->received_ += length;
        // The end of the headers has normally decided already. If it has not, for example because
        // the status line held no readable number, the first body bytes force the decision.
        if (hop->body_ == Body::undecided) {
            hop->decide(hop->lineStatus_);
        }
        switch (hop->body_) {
        case Body::skip:
            return length;
        case Body::sink:
            hop->sink_.write(std::string_view(data, length));
            return length;
        default:
            return 0; // declined: curl ends the transfer with CURLE_WRITE_ERROR
        }
    } catch (...) {
        hop->callbackError_ = std::current_exception();
        return 0;
    }
}

std::size_t Hop::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* hop = static_cast<Hop*>(self);
    std::string_view line(data, size * count);
    hop->received_ += line.size();
    try {
        if (line.starts_with("HTTP/")) {
            hop->headers_ = Headers(); // a new response begins (after a 100 Continue, say)
            hop->lineStatus_ = 0;
            std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                // In "HTTP/1.1 200 OK" the first space is at index 8, so the code is the three
                // characters from index 9. Text that is not a number leaves lineStatus_ at 0.
                std::string_view code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), hop->lineStatus_);
            }
            // Nothing is trimmed yet, so this is still the full length that curl expects back.
            return line.size();
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            // The header block ends. An interim answer (1xx) is followed by the real one; trailers after a
            // chunked body change nothing.
            if (hop->lineStatus_ >= 200 && hop->body_ == Body::undecided) {
                hop->decide(hop->lineStatus_);
                if (hop->body_ == Body::declined) {
                    return 0;
                }
            }
            // Not line.size(), which trimming has brought to 0 and curl would take for a failure.
            return size * count;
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
        hop->headers_.add(std::string(name), std::string(value));
        return size * count;
    } catch (...) {
        hop->callbackError_ = std::current_exception();
        return 0;
    }
}

void Hop::configure(CURL* easy, CURLSH* share, curl_slist*& headerList) {
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // followed by hand, so every hop is checked
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings_.anchors) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.anchors->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L); // a proxy's answer is not the server's
    if (isLoopback(request_.url)) {
        curl_easy_setopt(easy, CURLOPT_PROXY, ""); // never through a proxy, not even the environment's
    } else if (proxy_) {
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy_->c_str());
    }
    if (request_.compressedAnswer) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""); // every encoding this curl decodes
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L); // chunked framing only
    }
    auto window = std::min(request_.timeout, settings_.window);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(window.count()));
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
    default: {
        std::string text = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(code);
        if (proxy_) {
            text += " (through the proxy " + DesktopProxy::named(*proxy_) + ")";
        }
        throw TransportError(code, text);
    }
    }
}

std::pair<std::unique_ptr<CURL, EasyDeleter>, std::unique_ptr<curl_slist, ListDeleter>>
Hop::prepare(CURLSH* share) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start a request");
    }
    curl_slist* rawList = nullptr;
    try {
        configure(easy.get(), share, rawList);
    } catch (...) {
        curl_slist_free_all(rawList);
        throw;
    }
    return {std::move(easy), std::unique_ptr<curl_slist, ListDeleter>(rawList)};
}

bool Hop::ended(CURLM* multi, CURL* easy) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != easy) {
            continue;
        }
        bool declinedHere =
            message->data.result == CURLE_WRITE_ERROR && body_ == Body::declined && !callbackError_;
        if (message->data.result != CURLE_OK && !declinedHere) {
            fail(message->data.result);
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        status_ = status != 0 ? static_cast<int>(status) : lineStatus_;
        char* location = nullptr;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
        if (location != nullptr) {
            redirect_ = location;
        }
        return true;
    }
    return false;
}

void Hop::run(CURLM* multi, CURLSH* share, std::stop_token stop) {
    const auto [easy, headerList] = prepare(share);
    if (curl_multi_add_handle(multi, easy.get()) != CURLM_OK) {
        throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start a request");
    }
    // Leaving the multi handle hands a cleanly finished connection to its cache for the next request.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy.get()};
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });

    Pace pace(request_.timeout, settings_);
    while (true) {
        if (stop.stop_requested()) {
            throw Cancelled();
        }
        int running = 0;
        CURLMcode performed = curl_multi_perform(multi, &running);
        if (performed != CURLM_OK) {
            throw TransportError(CURLE_FAILED_INIT, curl_multi_strerror(performed));
        }
        if (ended(multi, easy.get())) {
            return;
        }
        curl_off_t uploaded = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
        if (pace.tooSlow(received_ + static_cast<std::uint64_t>(uploaded))) {
            throw TransportError(CURLE_OPERATION_TIMEDOUT, "the request timed out");
        }
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(pace.sampleEvery()).count() + 1;
        CURLMcode polled = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
        if (polled != CURLM_OK) {
            throw TransportError(CURLE_FAILED_INIT, curl_multi_strerror(polled));
        }
    }
}

// Collects a whole body in memory.
class Collected : public BodySink {
public:
    // Takes every answer whatever its status, so send returns the bodies of error answers too.
    bool accept(const Response&) override { return true; }
    void write(std::string_view bytes) override { body.append(bytes); }
    std::string body;
};

} // namespace

// Applies the very check that sendInto makes before each hop, so a caller can learn of a refusal
// without sending.
void refuseUnusableAddress(const Url& address) {
    checkAddress(address);
}

// Judges the text alone and looks nothing up, so another name that happens to resolve to this
// computer gives false.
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
        // An IPv4 address mapped into IPv6 keeps its four bytes at 12 to 15, so byte 12 is the one
        // to compare with 127.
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
    // Only the step down from https is refused here. Plain http leading to plain http passes, and
    // sendInto's checkAddress then refuses it unless the host is loopback.
    if (from == "https" && to != "https") {
        throw TransportError(CURLE_UNSUPPORTED_PROTOCOL,
                             "the server redirected a secure request to " + target->absoluteString());
    }

    Request next = request;
    next.url = *target;
    // A POST answered with 302 becomes a GET, while a PUT answered with 302 stays a PUT with its
    // body. Content-Type goes along with the body it described.
    bool becomesGet = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method == "POST");
    if (becomesGet) {
        next.method = "GET";
        next.body.reset();
        next.headers = without(next.headers, "content-type");
    }
    // Each hop is built from the one before, so a header dropped here stays dropped even if a
    // later redirect leads back to the first host.
    if (!sameOrigin(request.url, *target)) {
        next.headers = without(next.headers, "authorization");
    }
    return next;
}

// What all the sends of one Web share: the TLS sessions and names looked up (in a curl share, under a lock
// per kind of data), and the connections left open by earlier requests. curl does not let one connection
// cache serve several threads at once, so each send leases a multi handle, with the connections it keeps,
// for its whole transfer; a send that finds none idle makes a new one.
struct Web::Shared {
    // Curl keeps this object's address for the lock callbacks, so a Shared must stay where it was
    // built; Web holds it through a unique_ptr.
    explicit Shared(Settings chosen) : settings(std::move(chosen)) {
        share = curl_share_init();
        if (share == nullptr) {
            throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start");
        }
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    // Only idle handles are cleaned up, so every send must have returned its handle before the Web
    // is destroyed.
    ~Shared() {
        for (CURLM* multi : idle) {
            curl_multi_cleanup(multi);
        }
        curl_share_cleanup(share);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Takes the mutex exclusively whether curl asks for shared or single access.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    CURLM* lease() {
        {
            std::lock_guard hold(idleMutex);
            if (!idle.empty()) {
                // Takes the handle returned last, whose connections are the likeliest to be still
                // open.
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        CURLM* multi = curl_multi_init();
        if (multi == nullptr) {
            throw TransportError(CURLE_FAILED_INIT, "the HTTP library could not start a request");
        }
        return multi;
    }
    void giveBack(CURLM* multi) {
        {
            std::lock_guard hold(idleMutex);
            if (idle.size() < maxIdle) {
                idle.push_back(multi);
                return;
            }
        }
        // Reached when four handles are already idle. Closing connections can take time, so it
        // happens outside the lock.
        curl_multi_cleanup(multi);
    }

    // More idle handles than sends that ever run at once would only hold sockets open.
    static constexpr std::size_t maxIdle = 4;

    Settings settings;
    DesktopProxy proxy;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idleMutex;
    std::vector<CURLM*> idle;
};

Web::Web() : Web(Settings{}) {}

Web::Web(Settings settings) {
    initializeCurlOnce();
    shared_ = std::make_unique<Shared>(std::move(settings));
}

// Defined here because the unique_ptr needs the complete Shared to destroy it.
Web::~Web() = default;

Reply Web::send(const Request& request, std::stop_token stop) {
    Collected collected;
    Response response = sendInto(request, collected, stop);
    return Reply{std::move(collected.body), std::move(response)};
}

Response Web::sendInto(const Request& original, BodySink& sink, std::stop_token stop) {
    Request request = original;
    for (int redirects = 0;; ++redirects) {
        checkAddress(request.url);
        std::optional<std::string> proxy = shared_->proxy.proxyFor(request.url);
        if (proxy && shared_->settings.proxyUsed) {
            shared_->settings.proxyUsed(DesktopProxy::named(*proxy), request.url.host().value_or(""));
        }
        Hop hop(request, shared_->settings, sink, std::move(proxy));
        {
            CURLM* multi = shared_->lease();
            struct GiveBack {
                Shared& shared;
                CURLM* multi;
                ~GiveBack() { shared.giveBack(multi); }
            } giveBack{*shared_, multi};
            hop.run(multi, shared_->share, stop);
        }
        std::optional<Request> next;
        if (!hop.offered()) {
            next = redirectedRequest(request, hop.status(), hop.redirectTarget());
        }
        if (!next) {
            Response response{hop.status(), std::move(hop.headers())};
            if (!hop.offered()) {
                sink.accept(response); // an answer without a body
            }
            return response;
        }
        if (redirects == maxRedirects) {
            throw TransportError(CURLE_TOO_MANY_REDIRECTS, "the server redirected too many times");
        }
        request = std::move(*next);
    }
}

} // namespace vorlanti
