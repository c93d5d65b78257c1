/*
 * Turns each operation of the helper API into one HTTP exchange. A public method builds a request
 * against the service's address, adds the bearer credential and a JSON body where the operation
 * has them, and passes it to `exchange`, which gathers the answer in a size-limited sink. The
 * method then checks the status, decodes the body of an answer it accepts, and leaves other
 * statuses to `failure`. Nothing is kept between calls: the credential, the holdings version and
 * the sign-in code come in as arguments.
 */
#include "service/server.h"

#include "wire/json_reading.h"
#include "wire/request_bodies.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorlanti {

namespace {

constexpr std::string_view codesPath = "api/helper/codes";
constexpr std::string_view tokenPath = "api/helper/token";
constexpr std::string_view computerPath = "api/helper/computer";
constexpr std::string_view pushTokenPath = "api/helper/push-token";
constexpr std::string_view pluginsPath = "api/helper/plugins";
constexpr std::string_view installsPath = "api/helper/installs";

void authorize(Request& request, const std::string& credential) {
    request.headers.add("Authorization", "Bearer " + credential);
}

void attach(Request& request, std::string body) {
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
}

// Keeps an answer's body in memory up to the limit of any answer.
class Bounded : public BodySink {
public:
    bool accept(const Response& response) override {
        // The declared length is only a hint for reserving memory. It counts when the whole value
        // parses as a number, and a claim of 1 GiB still reserves no more than the 16 MiB limit.
        // `write` enforces the limit on the bytes that really arrive.
        if (auto length = response.headers.value("Content-Length")) {
            std::size_t declared = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (ec == std::errc() && end == length->data() + length->size()) {
                body.reserve(std::min(declared, Server::answerLimit));
            }
        }
        return true;
    }
    void write(std::string_view bytes) override {
        // Comparing with the room left cannot wrap, because the body never grows past the limit.
        // With 10 bytes left, a piece of 10 is taken and a piece of 11 throws before any of it is
        // appended.
        if (bytes.size() > Server::answerLimit - body.size()) {
            throw ServerError::tooLarge();
        }
        body.append(bytes);
    }
    std::string body;
};

// Schemes are compared in lower case, so "HTTPS" passes; an address without a scheme does not.
bool isWebAddress(const Url& address) {
    auto scheme = address.scheme();
    if (!scheme) {
        return false;
    }
    for (char& c : *scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return *scheme == "https" || *scheme == "http";
}

} // namespace

Server::Server(Url address, std::shared_ptr<Transport> transport)
    : address_(std::move(address)), transport_(std::move(transport)) {}

Request Server::request(std::string_view path, std::string method) const {
    Request request;
    request.url = address_.appendingPath(path);
    request.method = std::move(method);
    request.cachePolicy = CachePolicy::useProtocolCachePolicy;
    request.timeout = std::chrono::seconds(60);
    request.compressedAnswer = true; // JSON shrinks well; the decoded size is what is bounded
    return request;
}

Reply Server::exchange(const Request& request, std::stop_token stop) const {
    Bounded answer;
    Response response = transport_->sendInto(request, answer, stop);
    return Reply{std::move(answer.body), std::move(response)};
}

Reply Server::send(std::string_view path, const std::string& credential,
                   const std::optional<std::string>& version, std::stop_token stop) const {
    Request get = request(path, "GET");
    authorize(get, credential);
    if (version) {
        // An entity tag stands in double quotes in HTTP, so the version abc is sent as "abc",
        // quotes included.
        get.headers.add("If-None-Match", "\"" + *version + "\"");
    }
    return exchange(get, stop);
}

// Returns the error for the caller to throw. The body is read for a 401 alone; a 403 or 500 keeps
// just its status code.
ServerError Server::failure(const std::string& body, const Response& response) {
    if (response.status != 401) {
        return ServerError::status(response.status);
    }
    std::string text = "sign in again";
    try {
        text = decode<Detail>(body).detail;
    } catch (const DecodingError&) {
        // An empty or unreadable 401 still signs the computer out, with the plain request to sign in again.
    }
    return ServerError::signedOut(Refusal(text));
}

std::optional<Holdings> Server::holdings(const std::string& credential,
                                         const std::optional<std::string>& version,
                                         std::stop_token stop) const {
    Reply reply = send(pluginsPath, credential, version, stop);
    switch (reply.response.status) {
    // A 304 has no body, so it must return before `decode`. The empty result means "keep the list
    // you have", not an account without plug-ins.
    case 304:
        return std::nullopt;
    case 200:
        return decode<Holdings>(reply.body);
    default:
        throw failure(reply.body, reply.response);
    }
}

void Server::reportInstalls(const std::vector<std::string>& builds, const std::string& credential,
                            std::stop_token stop) const {
    deliver(installsPath, "POST", credential, installsBody(builds), stop);
}

void Server::deliver(std::string_view path, std::string method, const std::string& credential,
                     std::string body, std::stop_token stop) const {
    Request sent = request(path, std::move(method));
    authorize(sent, credential);
    attach(sent, std::move(body));
    Reply reply = exchange(sent, stop);
    // Even a 200 counts as a failure here.
    if (reply.response.status != 204) {
        throw failure(reply.body, reply.response);
    }
}

SignInCode Server::startSignIn(const std::string& hardwareId, const std::string& name,
                               std::stop_token stop) const {
    // No `authorize` here or in `poll`: the credential is what the sign-in is meant to obtain.
    Request post = request(codesPath, "POST");
    attach(post, signInCodeBody(hardwareId, name));
    Reply reply = exchange(post, stop);
    if (reply.response.status != 201) {
        throw failure(reply.body, reply.response);
    }
    SignInCode code = decode<SignInCode>(reply.body);
    // Checked before the code is returned, so a page with a scheme such as "file" never reaches
    // the caller.
    if (!isWebAddress(code.verificationUriComplete)) {
        throw ServerError::notAWebPage(code.verificationUriComplete);
    }
    return code;
}

SignInStep Server::poll(const SignInCode& code, std::stop_token stop) const {
    Request post = request(tokenPath, "POST");
    attach(post, tokenPollBody(code.deviceCode));
    Reply reply = exchange(post, stop);

    if (reply.response.status == 200) {
        return SignInStep{SignInStep::SignedIn{decode<Token>(reply.body).accessToken}};
    }
    // In the device sign-in protocol a 400 is an ordinary answer: its error code tells whether to
    // keep polling or stop.
    if (reply.response.status == 400) {
        std::optional<TokenError> answer;
        try {
            answer = decode<TokenError>(reply.body);
        } catch (const DecodingError&) {
            // A 400 that does not decode ends as a plain status error, not as an expired code.
            throw failure(reply.body, reply.response);
        }
        if (answer->error == "authorization_pending") {
            std::optional<Refusal> note;
            if (answer->errorDescription) {
                note = Refusal(*answer->errorDescription);
            }
            return SignInStep{SignInStep::Waiting{std::move(note)}};
        }
        if (answer->error == "slow_down") {
            return SignInStep{SignInStep::SlowDown{}};
        }
        if (answer->error == "access_denied") {
            // Without a description the error code itself becomes the message. `Refusal` leaves
            // "access_denied" whole, since no ": " follows its first run of letters.
            return SignInStep{SignInStep::Refused{Refusal(answer->errorDescription.value_or(answer->error))}};
        }
        // Every other error code, `expired_token` among them, ends this sign-in.
        return SignInStep{SignInStep::Expired{}};
    }
    throw failure(reply.body, reply.response);
}

ThisComputer Server::computer(const std::string& credential, std::stop_token stop) const {
    Request get = request(computerPath, "GET");
    authorize(get, credential);
    Reply reply = exchange(get, stop);
    if (reply.response.status != 200) {
        throw failure(reply.body, reply.response);
    }
    return decode<ThisComputer>(reply.body);
}

void Server::sendPushToken(std::span<const std::uint8_t> token, const std::string& credential,
                           std::stop_token stop) const {
    deliver(pushTokenPath, "PUT", credential, pushTokenBody(token), stop);
}

} // namespace vorlanti
