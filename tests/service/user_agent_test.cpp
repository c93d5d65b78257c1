/*
 * Checks the User-Agent header of three requests made through one Web: a GET of an API path, a
 * POST with a body and a GET of a download path. A local server's catch-all handlers note the
 * header under a mutex, and the list is compared once the three sends have returned.
 */
#include "service/web.h"
#include "support/local_server.h"
#include "vorlanti_version.h"

#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace vorlanti {
namespace {

// The helper names itself and its version, the project's, in every request, downloads included.
TEST(UserAgent, EveryRequestCarriesTheProjectVersion) {
    test::LocalServer server;
    std::mutex mutex;
    std::vector<std::string> agents;
    server.http.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        agents.push_back(req.get_header_value("User-Agent"));
        res.status = 204;
    });
    server.http.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        agents.push_back(req.get_header_value("User-Agent"));
        res.status = 204;
    });
    server.start();

    Web web;
    web.send(Request{.url = server.url("/api/helper/plugins")});
    web.send(Request{.url = server.url("/api/helper/installs"), .method = "POST", .body = "{}"});
    web.send(Request{.url = server.url("/downloads/a/b/c.zip")});

    const std::string expected = std::string("Vorlanti-Helper/") + VORLANTI_VERSION + " (Linux)";
    // Comparing whole lists also checks the count: a request that did not arrive would leave two
    // entries.
    EXPECT_EQ(agents, std::vector<std::string>(3, expected));
}

} // namespace
} // namespace vorlanti
