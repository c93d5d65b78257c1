#pragma once

#include "service/transport.h"

#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti::test {

// A Transport that answers from a script and records every request it was given. Each send takes the next
// scripted answer; with the script empty it fails with a TransportError. `sendInto` hands a scripted body to
// the sink piece by piece, as a real transfer would.
class ScriptedTransport : public Transport {
public:
    using Answer = std::function<Reply(const Request&)>;

    // Queue an answer whose body arrives in these pieces; with `cut`, the transfer fails with it after the
    // last piece, as when the peer goes away in the middle of the body.
    void stream(int status, std::vector<std::string> pieces, std::exception_ptr cut = nullptr,
                Headers headers = {}) {
        std::lock_guard lock(mutex_);
        pieces_.push_back(Pieces{script_.size() + taken_, status, headers, pieces, cut});
        script_.push_back([status, headers, pieces = std::move(pieces), cut](const Request&) {
            Reply reply{{}, Response{status, headers}};
            for (const auto& piece : pieces) {
                reply.body += piece;
            }
            if (cut) {
                std::rethrow_exception(cut);
            }
            return reply;
        });
    }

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

    Reply send(const Request& request, std::stop_token) override { return next(request).answer(request); }

    Response sendInto(const Request& request, BodySink& sink, std::stop_token) override {
        Taken taken = next(request);
        if (!taken.pieces) {
            Reply reply = taken.answer(request);
            if (sink.accept(reply.response) && !reply.body.empty()) {
                sink.write(reply.body);
            }
            return reply.response;
        }
        Response response{taken.pieces->status, taken.pieces->headers};
        if (sink.accept(response)) {
            for (const auto& piece : taken.pieces->pieces) {
                sink.write(piece);
            }
        }
        if (taken.pieces->cut) {
            std::rethrow_exception(taken.pieces->cut);
        }
        return response;
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Pieces {
        std::size_t index; // the answer's place in the whole script
        int status;
        Headers headers;
        std::vector<std::string> pieces;
        std::exception_ptr cut;
    };
    struct Taken {
        Answer answer;
        std::optional<Pieces> pieces;
    };

    Taken next(const Request& request) {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (script_.empty()) {
            throw TransportError(0, "the scripted transport has no answer for " + request.method + " " +
                                        request.url.absoluteString());
        }
        Taken taken{std::move(script_.front()), std::nullopt};
        script_.pop_front();
        if (!pieces_.empty() && pieces_.front().index == taken_) {
            taken.pieces = std::move(pieces_.front());
            pieces_.pop_front();
        }
        ++taken_;
        return taken;
    }

    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::deque<Pieces> pieces_;
    std::size_t taken_ = 0; // answers taken from the script so far
    std::vector<Request> requests_;
};

} // namespace vorlanti::test
