/*
 * Drives Server through a scripted transport: a test queues a reply, calls an operation, then
 * checks the request sent, the value returned or the error thrown. Tests of shared rules loop over
 * one table of operations, so a new operation added there is covered by the status, error and size
 * checks. Later tests pin what individual operations make of their answers. A reply has to be
 * queued before the call that consumes it, and loops build a new Fixture per case so that requests
 * and leftover replies don't mix.
 */
#include "service/server.h"
#include "support/scripted_transport.h"
#include "wire/json_reading.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using test::ScriptedTransport;

const std::string holdingsBody = R"({"version":"v2","plugins":[]})";
// The raw string runs over a line break, which falls between two JSON members and so counts as
// plain whitespace.
const std::string codeBody = R"({"device_code":"dev-1","user_code":"WXYZ-1234",
    "verification_uri_complete":"https://vorlanti.example/link?code=WXYZ-1234","expires_in":600,"interval":5})";
const std::string computerBody = R"({"computer_id":"c-9","name":"Studio Mac","account":"ana@example.com"})";
// The first byte is below 0x10 and the last is 0x01, so the expected text "0fa001" also proves
// that leading zeros are kept in the hex form.
const std::array<std::uint8_t, 3> pushToken{0x0f, 0xa0, 0x01};

// Gives poll a code without running a sign-in first. Its device code, "dev-1", is what the framing
// test expects in the poll request.
SignInCode someCode() {
    return decode<SignInCode>(codeBody);
}

// The transport must stay declared before the server, because members are initialised in
// declaration order and the server's initialiser uses it. Tests keep their own handle to it for
// queuing replies and reading requests.
struct Fixture {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    Server server{*Url::parse("https://vorlanti.example/base"), transport};
};

// Every operation, named, with a body that its success status accepts.
struct Operation {
    const char* name;
    int success;
    std::string successBody;
    // The result is dropped, so tests using this table judge an operation only by whether it
    // throws and what.
    std::function<void(const Server&)> call;
};

// The status and size tests pick out "holdings" and "poll" by these names, so renaming an entry
// here changes which statuses they expect or try.
std::vector<Operation> operations() {
    return {
        {"holdings", 200, holdingsBody, [](const Server& s) { s.holdings("cred", std::nullopt); }},
        {"reportInstalls", 204, "", [](const Server& s) { s.reportInstalls({"b1"}, "cred"); }},
        {"startSignIn", 201, codeBody, [](const Server& s) { s.startSignIn("hw", "Mac"); }},
        {"poll", 200, R"({"access_token":"t"})", [](const Server& s) { s.poll(someCode()); }},
        {"computer", 200, computerBody, [](const Server& s) { s.computer("cred"); }},
        {"sendPushToken", 204, "", [](const Server& s) { s.sendPushToken(pushToken, "cred"); }},
    };
}

TEST(ServerFraming, EveryEndpointFramesItsRequest) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::function<void(const Server&)> call;
        Request expected;
    };
    auto url = [](const char* path) {
        return *Url::parse(std::string("https://vorlanti.example/base/") + path);
    };
    const Headers json{{"Content-Type", "application/json"}};
    // Tokens and versions go into headers as given. The version is wrapped in quotes with nothing
    // escaped: W/"v\1 is sent as "W/"v\1"", and without a version there is no If-None-Match
    // header.
    const std::vector<Case> cases = {
        {"holdings without version", 200, holdingsBody,
         [](const Server& s) { s.holdings("tok en", std::nullopt); },
         Request{.url = url("api/helper/plugins"),
                 .method = "GET",
                 .headers = {{"Authorization", "Bearer tok en"}}}},
        {"holdings with version", 304, "", [](const Server& s) { s.holdings("t", "W/\"v\\1"); },
         Request{.url = url("api/helper/plugins"),
                 .method = "GET",
                 .headers = {{"Authorization", "Bearer t"}, {"If-None-Match", "\"W/\"v\\1\""}}}},
        {"reportInstalls", 204, "",
         [](const Server& s) {
             // Order and duplicates survive: b2, b1, b2 is sent as exactly that list.
             s.reportInstalls({"b2", "b1", "b2"}, "t");
         },
         Request{.url = url("api/helper/installs"),
                 .method = "POST",
                 .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                 .body = R"({"build_ids":["b2","b1","b2"]})"}},
        {"reportInstalls empty", 204, "", [](const Server& s) { s.reportInstalls({}, "t"); },
         Request{.url = url("api/helper/installs"),
                 .method = "POST",
                 .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                 .body = R"({"build_ids":[]})"}},
        {"startSignIn", 201, codeBody, [](const Server& s) { s.startSignIn("hw-1", "Ana's Mac"); },
         Request{.url = url("api/helper/codes"),
                 .method = "POST",
                 .headers = json,
                 .body = R"({"hardware_id":"hw-1","name":"Ana's Mac"})"}},
        {"poll", 400, R"({"error":"authorization_pending"})", [](const Server& s) { s.poll(someCode()); },
         Request{.url = url("api/helper/token"),
                 .method = "POST",
                 .headers = json,
                 .body = R"({"device_code":"dev-1"})"}},
        {"computer", 200, computerBody, [](const Server& s) { s.computer("t"); },
         Request{
             .url = url("api/helper/computer"), .method = "GET", .headers = {{"Authorization", "Bearer t"}}}},
        {"sendPushToken", 204, "", [](const Server& s) { s.sendPushToken(pushToken, "t"); },
         Request{.url = url("api/helper/push-token"),
                 .method = "PUT",
                 .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                 .body = R"({"token":"0fa001"})"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.transport->reply(c.status, c.body);
        c.call(f.server);
        auto sent = f.transport->requests();
        // Stops the test here if the count is wrong, since the lines below index the first
        // request.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        Request expected = c.expected;
        expected.compressedAnswer = true; // the service's answers may come compressed; downloads never
        EXPECT_EQ(sent[0], expected) << c.name;
        // The expected request leaves timeout and cache policy at their defaults, so comparing
        // whole requests would miss a changed default. These literal checks catch it.
        EXPECT_EQ(sent[0].timeout, std::chrono::seconds(60)) << c.name;
        EXPECT_EQ(sent[0].cachePolicy, CachePolicy::useProtocolCachePolicy) << c.name;
    }
}

// Standard relative resolution would drop "v1" from an address without a trailing slash. Both
// spellings have to reach /v1/api/helper/plugins.
TEST(ServerFraming, TheAddressKeepsItsPrefixWithOrWithoutATrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://vorlanti.example", "https://vorlanti.example/api/helper/plugins"},
        {"https://vorlanti.example/", "https://vorlanti.example/api/helper/plugins"},
        {"https://vorlanti.example/v1", "https://vorlanti.example/v1/api/helper/plugins"},
        {"https://vorlanti.example/v1/", "https://vorlanti.example/v1/api/helper/plugins"},
    };
    for (const auto& [address, expected] : cases) {
        auto transport = std::make_shared<ScriptedTransport>();
        // For holdings a 304 is a success that needs no body, which keeps the reply minimal.
        transport->reply(304);
        Server(*Url::parse(address), transport).holdings("t", std::nullopt);
        EXPECT_EQ(transport->requests().at(0).url.absoluteString(), expected);
    }
}

// Each operation accepts exactly its own status; every other one, 304 included, is an error.
TEST(ServerStatuses, OnlyTheNamedStatusesAreAccepted) {
    const int statuses[] = {200, 201, 204, 301, 304, 400, 401, 403, 404, 500, 503};
    for (const auto& op : operations()) {
        for (int status : statuses) {
            Fixture f;
            // Two operations accept a second status: holdings takes 304 as unchanged, and poll
            // takes 400 as a step in the sign-in.
            bool accepted = status == op.success || (std::string(op.name) == "holdings" && status == 304) ||
                            (std::string(op.name) == "poll" && status == 400);
            // The 400 body is a token error so that poll can read it. The other failures carry a
            // detail, whose text should show up only in the 401 error.
            std::string body = status == op.success ? op.successBody
                               : status == 400      ? R"({"error":"slow_down"})"
                                                    : R"({"detail":"denied: No."})";
            f.transport->reply(status, body);
            SCOPED_TRACE(std::string(op.name) + " " + std::to_string(status));
            if (accepted) {
                EXPECT_NO_THROW(op.call(f.server));
                continue;
            }
            try {
                op.call(f.server);
                ADD_FAILURE() << "accepted";
            } catch (const ServerError& error) {
                // For a 401 the detail "denied: No." loses its code and becomes "No."; other
                // statuses keep just their number.
                auto expected =
                    status == 401 ? ServerError::signedOut(Refusal("No.")) : ServerError::status(status);
                EXPECT_EQ(error, expected);
            }
        }
    }
}

TEST(ServerStatuses, ErrorsOfTheTransportAndTheDecoderPassThroughUnchanged) {
    for (const auto& op : operations()) {
        SCOPED_TRACE(op.name);
        Fixture f;
        // Travels as an exception pointer, so the type, code and text can be compared after
        // passing through the server. Wrapping it in a ServerError would miss the catch below.
        f.transport->fail(std::make_exception_ptr(TransportError(28, "Timeout was reached")));
        try {
            op.call(f.server);
            ADD_FAILURE() << "no error";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code(), 28);
            EXPECT_STREQ(error.what(), "Timeout was reached");
        }

        // Operations that succeed on an empty body are skipped. The other four get valid JSON
        // without the fields they need, which must surface as a DecodingError.
        bool bodyRead = op.successBody != "";
        if (bodyRead) {
            Fixture g;
            g.transport->reply(op.success, R"({"unrelated":true})");
            EXPECT_THROW(op.call(g.server), DecodingError);
        }
    }
}

TEST(ServerAnswers, AreBoundedAt16MiBOfDecodedBody) {
    // The holdings body padded with spaces to the limit exactly decodes; one byte more ends every operation,
    // whatever its status, before anything is parsed.
    auto padded = [](std::size_t size) {
        std::string body = holdingsBody;
        // The spaces go in just after the opening brace, where JSON allows whitespace. The size
        // must not be below the 29 bytes of the holdings body, or the unsigned subtraction wraps.
        body.insert(1, size - body.size(), ' ');
        return body;
    };
    const std::string atLimit = padded(Server::answerLimit);
    auto pieces = [](const std::string& body) {
        std::vector<std::string> cut;
        // Cuts the body into pieces of 1 MiB, the last one possibly shorter. At 16 MiB plus one
        // byte that makes 17 pieces, the last a single byte, so the limit has to hold across
        // pieces and not just within one.
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
            cut.push_back(body.substr(at, 1 << 20));
        }
        return cut;
    };
    {
        Fixture f;
        f.transport->stream(200, pieces(atLimit));
        EXPECT_EQ(f.server.holdings("c", std::nullopt)->version, "v2");
    }
    for (const auto& op : operations()) {
        // Holdings is also tried with 401 and 500, to show that the size error wins over the
        // sign-out and status errors.
        for (int status : op.name == std::string("holdings") ? std::vector{200, 401, 500} : std::vector{op.success}) {
            Fixture f;
            // A trailing space is legal JSON, so for holdings nothing but the size can be at
            // fault. For the others the body has the wrong shape, and getting the size error shows
            // that decoding was never reached.
            f.transport->stream(status, pieces(atLimit + " "));
            try {
                op.call(f.server);
                ADD_FAILURE() << op.name << " " << status;
            } catch (const ServerError& error) {
                EXPECT_EQ(error, ServerError::tooLarge()) << op.name << " " << status;
                EXPECT_EQ(error.errorDescription(), "the server's answer is too large");
            }
        }
    }
}

// The words come from a string "detail". An empty body, broken JSON, a missing detail or a number
// there falls back to "sign in again". "Unlinked:" stays in the message because its capital keeps
// it from being a code.
TEST(ServerFailure, A401SignsOutWithTheServicesWords) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "sign in again"},
        {"not json", "sign in again"},
        {R"({"message":"x"})", "sign in again"},
        {R"({"detail":7})", "sign in again"},
        {R"({"detail":"token-revoked: This computer was unlinked."})", "This computer was unlinked."},
        {R"({"detail":"Unlinked: see https://vorlanti.example/devices."})",
         "Unlinked: see https://vorlanti.example/devices."},
    };
    for (const auto& [body, message] : cases) {
        auto error = Server::failure(body, Response{401, {}});
        auto* signedOut = std::get_if<ServerError::SignedOut>(&error.value());
        ASSERT_NE(signedOut, nullptr) << body;
        EXPECT_EQ(signedOut->refusal.message, message) << body;
    }
    auto linked =
        Server::failure(R"({"detail":"Unlinked: see https://vorlanti.example/devices."})", {401, {}});
    EXPECT_EQ(std::get<ServerError::SignedOut>(linked.value()).refusal.link->absoluteString(),
              "https://vorlanti.example/devices");
    // Only a 401 carries the service's words; here the detail is dropped and the status alone
    // remains.
    EXPECT_EQ(Server::failure(R"({"detail":"x"})", Response{403, {}}), ServerError::status(403));
}

TEST(ServerHoldings, DecodesTwoHundredAndTreats304AsUnchanged) {
    Fixture f;
    f.transport->reply(200, R"({"version":"v3","plugins":[]})");
    // The body is not even JSON, so this passes only if a 304 is answered without decoding.
    f.transport->reply(304, "anything at all");
    auto fresh = f.server.holdings("t", std::nullopt);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, (Holdings{.version = "v3"}));
    EXPECT_EQ(f.server.holdings("t", "v3"), std::nullopt);
}

TEST(ServerSignIn, TheSignInPageMustBeAWebAddress) {
    // The page is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    auto withPage = [](const std::string& page) {
        return R"({"device_code":"d","user_code":"u","verification_uri_complete":")" + page +
               R"(","expires_in":600,"interval":5})";
    };
    // The scheme is matched without regard to case, plain http counts, and the address comes back
    // spelled as it was sent.
    for (const char* good : {"https://vorlanti.example/link", "HTTPS://vorlanti.example/link",
                             "http://127.0.0.1/x", "HtTp://vorlanti.example"}) {
        Fixture f;
        f.transport->reply(201, withPage(good));
        EXPECT_EQ(f.server.startSignIn("hw", "Mac").verificationUriComplete.absoluteString(), good);
    }
    // These must still parse as a Url, because the error carries the parsed address. "signin" and
    // "/link" are relative and have no scheme at all.
    for (const char* bad : {"ftp://files.example/signin", "signin", "/link", "javascript:alert(1)"}) {
        Fixture f;
        f.transport->reply(201, withPage(bad));
        try {
            f.server.startSignIn("hw", "Mac");
            ADD_FAILURE() << bad;
        } catch (const ServerError& error) {
            EXPECT_EQ(error, ServerError::notAWebPage(*Url::parse(bad)));
            EXPECT_EQ(error.errorDescription(), std::string("the server named ") + bad +
                                                    " as its sign-in page, which is not a web address");
        }
    }
}

// A 400 is sorted by its "error" string, matched with case: "ACCESS_DENIED" is not recognised and
// ends as Expired, like expired_token. A description supplies the refusal's words, minus any
// leading code; without one, access_denied itself becomes the message, while a pending answer
// carries no refusal.
TEST(ServerSignIn, EachPollAnswerBecomesItsStep) {
    using Step = SignInStep;
    struct Case {
        int status;
        const char* body;
        Step expected;
    };
    const Case cases[] = {
        {200, R"({"access_token":"secret-1"})", Step{Step::SignedIn{"secret-1"}}},
        {400, R"({"error":"authorization_pending"})", Step{Step::Waiting{}}},
        {400,
         R"({"error":"authorization_pending","error_description":"waiting: Approve at https://v.example/a."})",
         Step{Step::Waiting{Refusal("Approve at https://v.example/a.")}}},
        {400, R"({"error":"access_denied"})", Step{Step::Refused{Refusal("access_denied")}}},
        {400, R"({"error":"access_denied","error_description":"denied: Not this time."})",
         Step{Step::Refused{Refusal("Not this time.")}}},
        {400, R"({"error":"expired_token","error_description":"Too late."})", Step{Step::Expired{}}},
        {400, R"({"error":"ACCESS_DENIED"})", Step{Step::Expired{}}},
        {400, R"({"error":"slow_down"})", Step{Step::SlowDown{}}},
        {400, R"({"error":"SLOW_DOWN"})", Step{Step::Expired{}}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.transport->reply(c.status, c.body);
        EXPECT_EQ(f.server.poll(someCode()), c.expected) << c.body;
    }
    auto refused = Fixture{};
    refused.transport->reply(400, R"({"error":"access_denied"})");
    EXPECT_EQ(std::get<Step::Refused>(refused.server.poll(someCode()).value).refusal.link, std::nullopt);
}

// Poll reads a 400 as a step only if the body is JSON with a string "error". Otherwise the caller
// gets the status error, not a DecodingError.
TEST(ServerSignIn, A400ThatIsNotATokenErrorIsAStatusError) {
    for (const char* body : {"", "<html>", R"({"detail":"x"})", R"({"error":5})"}) {
        Fixture f;
        f.transport->reply(400, body);
        try {
            f.server.poll(someCode());
            ADD_FAILURE() << body;
        } catch (const ServerError& error) {
            EXPECT_EQ(error, ServerError::status(400)) << body;
        }
    }
}

TEST(ServerComputer, ReturnsTheRecord) {
    Fixture f;
    f.transport->reply(200, computerBody);
    // Also pins the mapping from the wire name computer_id to the computerId field.
    EXPECT_EQ(f.server.computer("t"),
              (ThisComputer{.computerId = "c-9", .name = "Studio Mac", .account = "ana@example.com"}));
}

} // namespace
} // namespace vorlanti
