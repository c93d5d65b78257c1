/*
 * Wires the shared State into an httplib server. serve registers the helper and admin routes, then
 * the hooks that run around them: one fills in error answers that have no body, one turns escaped
 * exceptions into a 500, and one logs finished requests. The lambdas and routes work on the State
 * owned here.
 */
#include "sandbox.h"

#include "handlers.h"

namespace vorlanti {

using namespace sandbox;

Sandbox::Sandbox(Settings settings, BundleSigner signer)
    : state_(std::make_unique<State>(std::move(settings), std::move(signer))) {}

// Defined here because unique_ptr needs the complete State type to delete it, and the header only
// declares it.
Sandbox::~Sandbox() = default;

void Sandbox::serve(httplib::Server& http) {
    State& state = *state_;
    http.set_payload_max_length(largestBody);

    serveHelperApi(http, state);
    serveAdminApi(http, state);

    // Statuses the server makes itself (no route, a request it cannot read) still get a "detail".
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                   httplib::Response& res) {
        // An error that already has a body, such as one from replyDetail, keeps its own text.
        if (!res.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        replyDetail(res, res.status,
                    res.status == 404 ? "not found"
                                      : "the request was answered HTTP status " + std::to_string(res.status));
        return httplib::Server::HandlerResponse::Handled;
    }));
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& error) {
                // Only std::exception types supply a message; anything else thrown stays "unknown
                // error".
                what = error.what();
            } catch (...) {
            }
            // Drops headers set before the throw, such as an ETag, which would not describe the
            // 500.
            res.headers.clear();
            replyDetail(res, 500, "internal error: " + what);
        });
    // Recorded before the answer goes out, so that whoever got the answer finds its request in the state.
    http.set_post_routing_handler([&state](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/admin/"))
            return;
        State::Seen seen{req.method,
                         req.path,
                         res.status,
                         std::nullopt,
                         req.get_header_value("User-Agent"),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()};
        if (req.has_header("If-None-Match"))
            seen.ifNoneMatch = req.get_header_value("If-None-Match");
        std::lock_guard lock(state.mutex);
        state.requests.push_back(std::move(seen));
        // One entry is added per call, so removing one from the front is enough to hold the limit.
        if (state.requests.size() > requestsKept)
            state.requests.pop_front();
    });
}

} // namespace vorlanti
