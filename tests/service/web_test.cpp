#include "base/cancelled.h"
#include "service/desktop_proxy.h"
#include "service/web.h"
#include "support/local_server.h"
#include "support/temp_folder.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <optional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorlanti {
namespace {

using test::LocalServer;
using namespace std::chrono_literals;

// Lets a test hold server handlers until it opens the gate; the gate always opens before the server stops.
class Gate {
public:
    // Waits for the gate, at most `limit`. True when it was opened.
    bool wait(std::chrono::milliseconds limit = 20s) {
        // The predicate is tested before sleeping and after each wake-up, so a gate opened earlier
        // returns at once and a spurious wake-up goes back to waiting. At the limit the result is
        // the flag's value then, false if still shut. The lock is released during the wait, which
        // lets open() in.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise a waiter could test the flag, miss the notification just
        // before it sleeps and sit out its whole limit. Nothing sets the flag back, so handlers
        // that arrive later pass straight through.
        open_ = true;
        changed_.notify_all();
    }
    bool isOpen() {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

Request get(const Url& url) {
    return Request{.url = url};
}

TEST(Web, Returns304AndEveryOtherStatusUntouched) {
    LocalServer server;
    server.http.Get("/plugins", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("If-None-Match") == "\"v1\"") {
            res.status = 304;
            res.set_header("ETag", "\"v1\"");
            return;
        }
        res.set_content(R"({"version":"v1"})", "application/json");
    });
    server.http.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    server.start();

    Web web;
    Request conditional = get(server.url("/plugins"));
    conditional.headers.add("If-None-Match", "\"v1\"");
    for (int i = 0; i < 2; ++i) { // twice: no cache may turn the second into a 200
        Reply reply = web.send(conditional);
        EXPECT_EQ(reply.response.status, 304);
        // Asked for as etag though the server wrote ETag: the lookup ignores case.
        EXPECT_EQ(reply.response.headers.value("etag"), "\"v1\"");
        EXPECT_EQ(reply.body, "");
    }
    Reply full = web.send(get(server.url("/plugins")));
    EXPECT_EQ(full.response.status, 200);
    EXPECT_EQ(full.body, R"({"version":"v1"})");
    EXPECT_EQ(full.response.headers.value("Content-Type"), "application/json");

    Reply busy = web.send(get(server.url("/gone")));
    EXPECT_EQ(busy.response.status, 503);
    EXPECT_EQ(busy.body, "busy");
}

TEST(Web, SendsMethodHeadersAndBodyAsGiven) {
    LocalServer server;
    std::mutex mutex;
    std::vector<std::string> seen;
    auto record = [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // A header that is absent reads as an empty string, so the PUT, sent without
        // Authorization, shows two spaces before its body.
        seen.push_back(req.method + " " + req.get_header_value("Content-Type") + " " +
                       req.get_header_value("Authorization") + " " + req.body);
        res.status = 204;
    };
    server.http.Post("/x", record);
    server.http.Put("/x", record);
    server.start();

    Web web;
    Request post{.url = server.url("/x"), .method = "POST", .body = R"({"a":1})"};
    post.headers.add("Content-Type", "application/json");
    post.headers.add("Authorization", "Bearer t");
    EXPECT_EQ(web.send(post).response.status, 204);
    Request put{.url = server.url("/x"), .method = "PUT", .body = "{}"};
    put.headers.add("Content-Type", "application/json");
    EXPECT_EQ(web.send(put).response.status, 204);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(POST application/json Bearer t {"a":1})",
                                              "PUT application/json  {}"}));

    // A line break inside a value would end the header and start another one on the wire. add()
    // lets the value through; the refusal has to come from send().
    Request injected = get(server.url("/x"));
    injected.headers.add("Authorization", "Bearer a\r\nX-Evil: 1");
    EXPECT_THROW(web.send(injected), std::invalid_argument);
}

TEST(Web, FollowsRedirectsAndKeepsAuthorizationOnlyOnTheSameHostAndPort) {
    LocalServer other;
    std::mutex mutex;
    std::vector<std::string> otherSaw;
    other.http.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        otherSaw.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                           : "(none)");
        res.set_content("elsewhere", "text/plain");
    });
    other.start();

    LocalServer server;
    std::vector<std::string> serverSaw;
    server.http.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.base() + "/landing", 302);
    });
    server.http.Get(
        "/here", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 301); });
    server.http.Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        serverSaw.push_back(req.get_header_value("Authorization"));
        res.set_content("final", "text/plain");
    });
    server.http.Post(
        "/form", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 302); });
    server.http.Post(
        "/keep", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 307); });
    server.http.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content("echo " + req.body, "text/plain");
    });
    server.http.Get("/loop",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server.start();

    Web web;
    auto authorized = [](Request request) {
        request.headers.add("Authorization", "Bearer secret");
        return request;
    };

    Reply away = web.send(authorized(get(server.url("/away"))));
    EXPECT_EQ(away.response.status, 200);
    EXPECT_EQ(away.body, "elsewhere");

    Reply here = web.send(authorized(get(server.url("/here"))));
    EXPECT_EQ(here.body, "final");

    Reply form = web.send(authorized(Request{.url = server.url("/form"), .method = "POST", .body = "x"}));
    EXPECT_EQ(form.body, "final"); // a 302 turns the POST into a GET

    Reply kept = web.send(Request{.url = server.url("/keep"), .method = "POST", .body = "payload"});
    EXPECT_EQ(kept.body, "echo payload"); // a 307 repeats the POST with its body

    EXPECT_EQ(otherSaw, std::vector<std::string>{"(none)"});
    // One entry from /here and one from /form, the latter having kept its credentials across the
    // change to GET. /away went to the other server, and /keep ended at /echo, which notes
    // nothing.
    EXPECT_EQ(serverSaw, (std::vector<std::string>{"Bearer secret", "Bearer secret"}));

    // The redirect to itself has to be cut off by a limit on hops. A plain EXPECT_THROW could not
    // look at the error code, hence the try block with a failure after the send.
    try {
        web.send(get(server.url("/loop")));
        ADD_FAILURE() << "an endless redirect ended";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), CURLE_TOO_MANY_REDIRECTS);
    }
}

// redirectedRequest has three outcomes: nothing when the answer is not a redirect to follow, a
// TransportError when the target is refused, and otherwise the next request to send.
TEST(Web, RedirectRulesForSchemesMethodsAndCredentials) {
    Request post{.url = *Url::parse("https://a.example/x"), .method = "POST", .body = "b"};
    post.headers.add("Authorization", "Bearer t");
    post.headers.add("Content-Type", "application/json");

    EXPECT_EQ(redirectedRequest(post, 200, "https://a.example/y"), std::nullopt);
    EXPECT_EQ(redirectedRequest(post, 304, "https://a.example/y"), std::nullopt);
    EXPECT_EQ(redirectedRequest(post, 302, std::nullopt), std::nullopt);
    EXPECT_THROW(redirectedRequest(post, 302, "http://a.example/y"), TransportError);
    EXPECT_THROW(redirectedRequest(post, 302, "ftp://a.example/y"), TransportError);

    struct Case {
        int status;
        const char* location;
        const char* method;
        // Stands for the Content-Type header as well, which is expected to go when the body goes.
        bool body;
        bool authorization;
    };
    // Credentials stay when host and port match as a whole. Port 443 written out equals the https
    // default, and A.EXAMPLE equals a.example; 8443 is another port, and a.example.evil merely
    // starts with the old host. Statuses 301, 302 and 303 turn the POST into a GET without body,
    // while 307 and 308 repeat it, body included even to b.example.
    const Case cases[] = {
        {302, "https://a.example/y", "GET", false, true},
        {301, "https://a.example:443/y", "GET", false, true},
        {303, "https://A.EXAMPLE/y", "GET", false, true},
        {307, "https://a.example/y", "POST", true, true},
        {308, "https://a.example:8443/y", "POST", true, false},
        {307, "https://b.example/y", "POST", true, false},
        {302, "https://a.example.evil/y", "GET", false, false},
    };
    for (const auto& c : cases) {
        auto next = redirectedRequest(post, c.status, std::string(c.location));
        ASSERT_TRUE(next) << c.location;
        EXPECT_EQ(next->url.absoluteString(), c.location);
        EXPECT_EQ(next->method, c.method) << c.status << " " << c.location;
        EXPECT_EQ(next->body.has_value(), c.body) << c.status << " " << c.location;
        EXPECT_EQ(next->headers.contains("Content-Type"), c.body) << c.status << " " << c.location;
        EXPECT_EQ(next->headers.contains("Authorization"), c.authorization) << c.status << " " << c.location;
    }

    Request plain{.url = *Url::parse("http://127.0.0.1:8080/x")};
    plain.headers.add("Authorization", "Bearer t");
    auto upgraded = redirectedRequest(plain, 302, "https://127.0.0.1/x");
    ASSERT_TRUE(upgraded);
    EXPECT_FALSE(upgraded->headers.contains("Authorization")); // port 8080 became 443

    // A target without a host is another origin; sending it is refused later, when its scheme is checked.
    auto toFile = redirectedRequest(plain, 302, "file:///etc/passwd");
    ASSERT_TRUE(toFile);
    EXPECT_FALSE(toFile->headers.contains("Authorization"));
}

TEST(Web, RefusesPlainHttpOffLoopbackAndOtherSchemes) {
    Web web;
    // Each address fails with the same code, which tells a refusal from a failed connection.
    // 127.0.0.1.example is a host name that merely looks like a loopback address, and the ftp
    // address is refused for its scheme although its host is loopback.
    for (const char* address :
         {"http://vorlanti.example/api", "http://10.0.0.1/x", "http://[2001:db8::1]/x",
          "http://127.0.0.1.example/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "relative"}) {
        try {
            web.send(get(*Url::parse(address)));
            ADD_FAILURE() << address;
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code(), CURLE_UNSUPPORTED_PROTOCOL) << address;
        }
    }
    for (const char* address : {"http://localhost/", "http://127.0.0.1/", "http://127.8.9.10:1/",
                                "http://[::1]/", "http://LOCALHOST:9/", "http://[::ffff:127.0.0.1]/"}) {
        EXPECT_TRUE(isLoopback(*Url::parse(address))) << address;
    }
    for (const char* address :
         {"http://10.0.0.1/", "http://localhost.example/", "http://[::2]/", "https://a/"}) {
        EXPECT_FALSE(isLoopback(*Url::parse(address))) << address;
    }
}

// Serves `pieces` pieces of `size` bytes, one every `every`, in a type the server does not compress (which
// would hold the bytes back until the end).
void trickle(LocalServer& server, const std::string& path, std::size_t size, int pieces,
             std::chrono::milliseconds every) {
    // The captures are copies because the handler runs after trickle has returned.
    server.http.Get(path, [=](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [=](std::size_t offset, httplib::DataSink& sink) {
                                             // offset counts the bytes sent so far: with 5 pieces
                                             // of 1000 the call at offset 5000 finishes the body.
                                             if (offset >= size * pieces) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // The pause precedes the first piece too, so a body
                                             // takes pieces times every: 25 pieces at 100 ms last
                                             // 2.5 s.
                                             std::this_thread::sleep_for(every);
                                             std::string piece(size, 'x');
                                             return sink.write(piece.data(), piece.size());
                                         });
    });
}

// With a window of 1 s, /brisk delivers about 80,000 bytes a second for 2.5 s and must arrive
// whole. /drip sends 10 bytes each 50 ms, some 200 a second, and would last 50 s; /stall sends
// nothing while the gate is shut. Both must time out.
TEST(Web, TheTimeoutIsAPaceLimitNotATotalOne) {
    LocalServer server;
    Gate gate;
    server.http.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        res.set_content("late", "text/plain");
    });
    // Far above 1,024 bytes a second in every window, and longer than two windows in all.
    trickle(server, "/brisk", 8192, 25, 100ms);
    // Never idle for a window, yet far below the pace: the byte a second that held a check for ever.
    trickle(server, "/drip", 10, 1000, 50ms);
    server.start();

    Web web(Web::Settings{.window = 1s});
    EXPECT_EQ(web.send(get(server.url("/brisk"))).body.size(), 8192u * 25);

    for (const char* path : {"/stall", "/drip"}) {
        try {
            web.send(get(server.url(path)));
            ADD_FAILURE() << path << " was waited for";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code(), CURLE_OPERATION_TIMEDOUT) << path;
        }
    }
    // A request's own timeout shortens the window further.
    Request impatient = get(server.url("/stall"));
    impatient.timeout = 200ms;
    EXPECT_THROW(Web().send(impatient), TransportError);
    // Still shut, so the client gave up by itself rather than receiving the late answer. Opening
    // it now frees the handlers still held for /stall.
    EXPECT_FALSE(gate.isOpen());
    gate.open();
}

TEST(Web, AContentEncodingIsAskedForOnlyWhenTheRequestAllowsIt) {
    LocalServer server;
    std::mutex mutex;
    std::vector<std::string> asked;
    const std::string text(100000, 'a');
    server.http.Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        asked.push_back(req.get_header_value("Accept-Encoding"));
        res.set_content(text, "text/plain"); // compressed by the server when the client allows it
    });
    // A server that compresses unasked: the bytes arrive as sent, not decoded.
    server.http.Get("/unasked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content("\x1f\x8b not really gzip", "application/zip");
    });
    server.start();

    Web web;
    Request compressed = get(server.url("/text"));
    compressed.compressedAnswer = true;
    Reply decoded = web.send(compressed);
    EXPECT_EQ(decoded.body, text);
    // The header survives although the body is already decoded, so its presence does not mean that
    // there is anything left to decode.
    EXPECT_TRUE(decoded.response.headers.contains("Content-Encoding"));
    EXPECT_EQ(web.send(get(server.url("/text"))).body, text);
    EXPECT_EQ(web.send(get(server.url("/unasked"))).body, "\x1f\x8b not really gzip");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0], "");
    EXPECT_EQ(asked[1], "");
}

// Records what a sink is given.
struct Recorder : BodySink {
    bool take = true;
    std::vector<Response> offered;
    std::string body;
    int pieces = 0;
    bool accept(const Response& response) override {
        offered.push_back(response);
        return take;
    }
    void write(std::string_view bytes) override {
        body.append(bytes);
        ++pieces;
    }
};

// A sink is asked through accept() once, with the final answer, and then receives the body through
// write(). The redirect from /moved must not be offered, and its own page must not reach the sink.
TEST(Web, ASinkGetsTheFinalAnswerAndItsBodyPieceByPiece) {
    LocalServer server;
    server.http.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/data", 302);
        res.set_content("a redirect's own page", "text/html");
    });
    trickle(server, "/data", 1000, 5, 20ms);
    server.http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // The provider does not call done(), so this body ends when the client drops the
        // connection. A declined body therefore has to be cut off, not read to its end, and the
        // cut must still return the 404 rather than an error.
        res.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
            std::string page(65536, 'p');
            return sink.write(page.data(), page.size()); // an error page without end
        });
    });
    server.http.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server.start();

    Web web;
    Recorder data;
    EXPECT_EQ(web.sendInto(get(server.url("/moved")), data).status, 200);
    ASSERT_EQ(data.offered.size(), 1u);
    EXPECT_EQ(data.offered[0].status, 200);
    EXPECT_EQ(data.body, std::string(5000, 'x'));
    // Five pieces sent 20 ms apart: a body gathered first and handed over whole would come as one.
    // The exact number depends on how the network groups the bytes.
    EXPECT_GT(data.pieces, 1);

    Recorder declining;
    declining.take = false;
    Response missing = web.sendInto(get(server.url("/missing")), declining);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(declining.offered.size(), 1u);
    EXPECT_EQ(declining.body, "");

    Recorder empty;
    EXPECT_EQ(web.sendInto(get(server.url("/empty")), empty).status, 204);
    // accept() is called even when no body follows.
    EXPECT_EQ(empty.offered.size(), 1u);

    // What the sink throws ends the transfer and comes out unchanged.
    struct Full : Recorder {
        void write(std::string_view) override {
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        }
    } full;
    try {
        web.sendInto(get(server.url("/data")), full);
        ADD_FAILURE() << "a failed write went unnoticed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
}

TEST(Web, AnAddressWithoutAHostIsRefusedBeforeAnythingIsSent) {
    LocalServer server;
    server.http.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("where"), 302);
    });
    server.start();

    Web web;
    struct Case {
        std::string address;
        std::string message;
    };
    const Case cases[] = {
        {"https:///x", "the address https:///x names no host"},
        {"http://:8080/x", "the address http://:8080/x names no host"},
        {"file:///etc/passwd", "the address file:///etc/passwd is not an http or https address"},
        {"file://", "the address file:// is not an http or https address"},
        {server.base() + "/to?where=file:///etc/passwd",
         "the address file:///etc/passwd is not an http or https address"},
    };
    for (const auto& c : cases) {
        try {
            web.send(get(*Url::parse(c.address)));
            ADD_FAILURE() << c.address;
        } catch (const TransportError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files: the server's identity and, for
// the client, its only trusted anchor.
struct Certificate {
    // Declared first because the two paths below are built from it.
    test::TempFolder folder;
    std::filesystem::path certificate = folder / "cert.pem";
    std::filesystem::path key = folder / "key.pem";

    // For a server at `address` (an IPv4 address).
    explicit Certificate(const std::string& address = "127.0.0.1") {
        const std::string alternative = "IP:" + address;
        EVP_PKEY* pair = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, pair);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(address.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, alternative.c_str()},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        X509_sign(cert, pair, EVP_sha256());
        FILE* out = std::fopen(certificate.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        out = std::fopen(key.c_str(), "w");
        PEM_write_PrivateKey(out, pair, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
        X509_free(cert);
        EVP_PKEY_free(pair);
    }
};

// An https server on 127.0.0.1 that counts the TLS handshakes it takes part in.
class SecureServer {
public:
    explicit SecureServer(const Certificate& identity, std::size_t requestsPerConnection = 100,
                          std::string host = "127.0.0.1")
        : https(identity.certificate.c_str(), identity.key.c_str()), host_(std::move(host)) {
        https.set_keep_alive_max_count(requestsPerConnection);
        https.Get("/x", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("x", "text/plain");
        });
        port_ = https.bind_to_any_port(host_);
        thread_ = std::thread([this] { https.listen_after_bind(); });
        while (!https.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~SecureServer() {
        https.stop();
        thread_.join();
    }
    Url url() const { return *Url::parse("https://" + host_ + ":" + std::to_string(port_) + "/x"); }
    long handshakes() const { return SSL_CTX_sess_accept(https.ssl_context()); }
    long resumed() const { return SSL_CTX_sess_hits(https.ssl_context()); }

    httplib::SSLServer https;

private:
    std::string host_;
    int port_ = 0;
    std::thread thread_;
};

TEST(Web, RequestsToOneServiceShareAConnectionAndItsTlsSession) {
    Certificate identity;
    {
        SecureServer server(identity);
        Web web(Web::Settings{.anchors = identity.certificate});
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(web.send(get(server.url())).body, "x");
        }
        EXPECT_EQ(server.handshakes(), 1);
        Web other(Web::Settings{.anchors = identity.certificate});
        other.send(get(server.url()));
        EXPECT_EQ(server.handshakes(), 2); // what is kept belongs to one Web
    }
    {
        // A server that closes every connection after one answer: new connections, but the session resumes.
        SecureServer server(identity, 1);
        Web web(Web::Settings{.anchors = identity.certificate});
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(web.send(get(server.url())).body, "x");
        }
        EXPECT_EQ(server.handshakes(), 3);
        // The first handshake has no session to resume, so two at most could. One is enough to
        // show that the session outlives its connection.
        EXPECT_GE(server.resumed(), 1);
    }
    // Without the anchor the certificate is not trusted.
    SecureServer server(identity);
    EXPECT_THROW(Web().send(get(server.url())), TransportError);
}

TEST(Web, RunsSeveralSendsAtOnce) {
    constexpr int count = 4;
    LocalServer server;
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    // Each request answers 200 only once all of them are being served together; one at a time they would
    // give up waiting and answer 503.
    server.http.Get("/together", [&](const httplib::Request&, httplib::Response& res) {
        // The wait releases the mutex, so the other handlers can enter and count themselves.
        // inside is not lowered again, so a handler that wakes late still finds 4.
        std::unique_lock lock(mutex);
        ++inside;
        arrived.notify_all();
        bool all = arrived.wait_for(lock, 10s, [&] { return inside >= count; });
        res.status = all ? 200 : 503;
    });
    server.start();

    Web web;
    std::vector<std::future<int>> answers;
    for (int i = 0; i < count; ++i) {
        // The async policy gives each send its own thread; a deferred one would run inside get(),
        // one after another, and every request would wait alone. The threads share one Web.
        answers.push_back(std::async(std::launch::async, [&] {
            Request request = get(server.url("/together"));
            return web.send(request).response.status;
        }));
    }
    for (auto& answer : answers) {
        EXPECT_EQ(answer.get(), 200);
    }
}

TEST(Web, AStopRequestEndsATransferBeforeTheServerAnswers) {
    LocalServer server;
    Gate gate;
    std::promise<void> reached;
    server.http.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // A promise can be set once, so this handler may run once: the second send below has to be
        // cancelled before it reaches the server.
        reached.set_value();
        gate.wait();
        res.set_content("finally", "text/plain");
    });
    server.start();

    Web web;
    std::stop_source stop;
    auto sending =
        std::async(std::launch::async, [&] { return web.send(get(server.url("/slow")), stop.get_token()); });
    // The stop comes after the server holds the request, so it interrupts a transfer under way
    // rather than one that has not begun.
    reached.get_future().wait();
    stop.request_stop();
    EXPECT_THROW(sending.get(), Cancelled);
    EXPECT_FALSE(gate.isOpen()); // the server had not answered yet
    gate.open();

    std::stop_source already;
    already.request_stop();
    EXPECT_THROW(web.send(get(server.url("/slow")), already.get_token()), Cancelled);
}

TEST(Web, APeerThatDoesNotSpeakHttpFailsWithItsOwnError) {
    // A raw socket plays the server, because an HTTP library would not send a malformed answer.
    // Port 0, left by the zeroed address, lets the system choose a free port, which getsockname()
    // then reads back.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    std::thread peer([listener] {
        int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) {
            char buffer[1024];
            // The request is read before the reply and the close: closing with unread input can
            // reset the connection, and the client would then see a network error instead of the
            // odd greeting.
            [[maybe_unused]] auto got = ::read(connection, buffer, sizeof buffer);
            const char greeting[] = "SSH-2.0-NotHttp\r\n\r\n";
            [[maybe_unused]] auto sent = ::write(connection, greeting, sizeof greeting - 1);
            ::close(connection);
        }
    });

    Web web;
    EXPECT_THROW(web.send(get(*Url::parse("http://127.0.0.1:" + std::to_string(port) + "/"))),
                 BadServerResponse);
    peer.join();
    ::close(listener);
}

TEST(Web, ATransferThatFailsPassesCurlsErrorOn) {
    // A port nobody listens on: bind one, close it, then connect.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 again lets the system pick a port; once the socket is closed nothing listens there,
    // so the connection is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);

    Web web;
    try {
        web.send(get(*Url::parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/")));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.code(), CURLE_COULDNT_CONNECT);
    }
}

// The proxy's name in messages and the log never carries its credentials.
TEST(DesktopProxyName, LeavesOutTheUserAndPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"http://ana:s3cret@proxy.example:3128", "http://proxy.example:3128"},
        {"socks5h://ana@proxy.example:1080", "socks5h://proxy.example:1080"},
        {"http://proxy.example:3128/a@b", "http://proxy.example:3128/a@b"},
    };
    for (const auto& [proxy, named] : cases)
        EXPECT_EQ(DesktopProxy::named(proxy), named) << proxy;
}

// Runs a shell command; its status.
int shell(const std::string& command) {
    return std::system(command.c_str());
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{
        .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// An address that is not loopback (in 198.18.0.0/15, kept for such tests), so that the desktop's proxy is
// asked for it, yet reachable from this computer alone: on a dummy interface of its own where the kernel has
// them, else on the loopback interface itself. Only root may add either.
class LocalAddress {
public:
    LocalAddress() {
        const int id = static_cast<int>(::getpid() % 60000);
        device_ = "vlpx" + std::to_string(id);
        address_ = "198.18." + std::to_string(id / 250) + "." + std::to_string(id % 250 + 1);
        if (shell("ip link add " + device_ + " type dummy 2>/dev/null") == 0) {
            dummy_ = true;
            made_ = shell("ip addr add " + address_ + "/32 dev " + device_ + " && ip link set " + device_ +
                          " up") == 0;
        } else {
            device_ = "lo";
            made_ = shell("ip addr add " + address_ + "/32 dev lo") == 0;
        }
    }
    ~LocalAddress() {
        if (dummy_)
            shell("ip link del " + device_);
        else if (made_)
            shell("ip addr del " + address_ + "/32 dev lo");
    }
    bool made() const { return made_; }
    const std::string& address() const { return address_; }

private:
    std::string device_;
    std::string address_;
    bool dummy_ = false;
    bool made_ = false;
};

// tinyproxy on 127.0.0.1, logging every request; `connectPorts` limits the ports it tunnels to.
class Tinyproxy {
public:
    explicit Tinyproxy(const std::string& connectPorts = "") : port_(freePort()) {
        std::ofstream(folder / "tinyproxy.conf") << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\n"
                                                 << "LogFile \"" << log().string() << "\"\nLogLevel Info\n"
                                                 << "MaxClients 10\nAllow 127.0.0.1\n"
                                                 << connectPorts;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("tinyproxy", "tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once it takes connections.
        for (int i = 0; i < 500; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{.sin_family = AF_INET,
                                .sin_port = htons(static_cast<std::uint16_t>(port_)),
                                .sin_addr = {htonl(INADDR_LOOPBACK)},
                                .sin_zero = {}};
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "tinyproxy did not start";
    }
    ~Tinyproxy() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    std::string logged() const {
        std::ifstream in(log());
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::filesystem::path log() const { return folder / "tinyproxy.log"; }

    test::TempFolder folder{"vorlanti-tinyproxy"};
    int port_;
    pid_t pid_ = -1;
};

// GNOME's proxy settings in a home of the test's own, through GSettings' keyfile back end, as libproxy's
// gsettings plug-in reads them on a GNOME desktop; no proxy variable in the environment.
class GnomeProxySettings {
public:
    explicit GnomeProxySettings(int port) {
        const std::filesystem::path settings = home / ".config/glib-2.0/settings";
        std::filesystem::create_directories(settings);
        std::ofstream(settings / "keyfile")
            << "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
            << "[system/proxy/http]\nhost='127.0.0.1'\nport=" << port << "\n\n"
            << "[system/proxy/https]\nhost='127.0.0.1'\nport=" << port << "\n";
        set("HOME", home.path().string());
        set("XDG_CONFIG_HOME", (home / ".config").string());
        set("GSETTINGS_BACKEND", "keyfile");
        set("DESKTOP_SESSION", "gnome");
        set("XDG_CURRENT_DESKTOP", "GNOME");
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            set(name, std::nullopt);
    }
    ~GnomeProxySettings() {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* was = std::getenv(name.c_str());
        saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

    test::TempFolder home{"vorlanti-proxy-home"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy set in the desktop's settings carries requests to a service that is not on this computer, never
// those to loopback; one that refuses gives a reason that names it. The service is on a local address that is
// not loopback (a real network's address would do the same; loopback would not be proxied at all).
TEST(Web, RequestsGoThroughTheDesktopsProxyButNeverToLoopback) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service needs an address that is not loopback, which only root may add";
    LocalAddress away;
    ASSERT_TRUE(away.made()) << "no address could be added";
    Certificate identity(away.address());
    SecureServer service(identity, 100, away.address());
    Certificate loopbackIdentity;
    SecureServer loopback(loopbackIdentity);

    {
        Tinyproxy proxy;
        GnomeProxySettings desktop(proxy.port());
        std::mutex mutex;
        std::vector<std::string> used;
        Web web(Web::Settings{.anchors = identity.certificate,
                              .proxyUsed = [&](const std::string& name, const std::string& address) {
                                  std::lock_guard lock(mutex);
                                  used.push_back(name + " " + address);
                              }});
        EXPECT_EQ(web.send(get(service.url())).body, "x");
        EXPECT_NE(proxy.logged().find("CONNECT " + away.address() + ":"), std::string::npos)
            << proxy.logged();
        EXPECT_EQ(used, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(proxy.port()) + " " +
                                                 away.address()});

        Web local(Web::Settings{.anchors = loopbackIdentity.certificate});
        EXPECT_EQ(local.send(get(loopback.url())).body, "x");
        EXPECT_EQ(proxy.logged().find("CONNECT 127.0.0.1"), std::string::npos)
            << "loopback went through the proxy";
    }
    {
        Tinyproxy refusing("ConnectPort 443\n");
        GnomeProxySettings desktop(refusing.port());
        Web web(Web::Settings{.anchors = identity.certificate});
        try {
            web.send(get(service.url()));
            ADD_FAILURE() << "a refusing proxy let the request through";
        } catch (const TransportError& error) {
            EXPECT_NE(std::string(error.what())
                          .find("the proxy http://127.0.0.1:" + std::to_string(refusing.port())),
                      std::string::npos)
                << error.what();
        }
    }
}

} // namespace
} // namespace vorlanti
