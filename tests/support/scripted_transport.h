#pragma once

#include "service/transport.h"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vorlanti::test {

// A Transport that answers from a script and records every request it was given. Each send takes the next
// scripted answer; with the script empty it answers with `fallback` (by default, a failure of the test).
class ScriptedTransport : public Transport {
public:
    using Answer = std::function<Reply(const Request&)>;

    // Queue an answer with this status, body and header fields.
    void reply(int status, std::string body = {}, Headers headers = {}) {
        then([=](const Request&) { return Reply{body, Response{status, headers}}; });
    }
    // Queue a failure of the transfer itself.
    void fail(std::exception_ptr error) {
        then([=](const Request&) -> Reply { std::rethrow_exception(error); });
    }
    void then(Answer answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
    }

    Reply send(const Request& request, std::stop_token) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (script_.empty()) {
                throw TransportError(0, "the scripted transport has no answer for " + request.method + " " +
                                            request.url.absoluteString());
            }
            answer = std::move(script_.front());
            script_.pop_front();
        }
        return answer(request);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::vector<Request> requests_;
};

} // namespace vorlanti::test
