#include "handlers.h"

#include <chrono>

namespace vorlanti::sandbox {

httplib::Server::Handler guarded(State& state, Handler handler) {
    return [&state, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        try {
            handler(state, req, res);
        } catch (const Answer& answer) {
            res.headers.clear();
            replyDetail(res, answer.status, answer.detail);
        }
    };
}

namespace {

// A slow service: the answer waits (a download that takes long, a check that runs for a while). The wait
// follows the endpoint's delay as it is now: lowering it (to 0) lets an answer that waits go.
void waitOutDelay(State& state, std::string_view name) {
    const auto arrived = std::chrono::steady_clock::now();
    std::unique_lock lock(state.mutex);
    for (;;) {
        auto found = state.delays.find(std::string(name));
        const int delay = found == state.delays.end() ? 0 : found->second;
        const auto until = arrived + std::chrono::seconds(delay);
        if (std::chrono::steady_clock::now() >= until)
            break;
        state.delayChanged.wait_until(lock, until);
    }
}

} // namespace

httplib::Server::Handler endpoint(State& state, std::string_view name, Handler handler) {
    return guarded(state, [name, handler = std::move(handler)](State& state, const httplib::Request& req,
                                                               httplib::Response& res) {
        waitOutDelay(state, name);
        if (std::optional<State::Failure> failure = state.takeFailure(name)) {
            replyDetail(res, failure->status, failure->detail);
            return;
        }
        handler(state, req, res);
    });
}

} // namespace vorlanti::sandbox
