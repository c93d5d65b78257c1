#pragma once

#include "base/cancelled.h"
#include "clock.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

// How the application runs its tasks. Every task is a QCoro coroutine on the Qt main thread; it leaves the
// thread only while it waits, and core work (which blocks) runs on the global thread pool meanwhile.
//
// The rules: a task that can be cancelled carries a CancelToken; after every wait it checks the token, so a
// cancelled task never changes anything again, whatever its wait ended with. Top-level tasks go through
// `spawn`, since QCoro drops an exception that nobody awaits. Destroying a QCoro task does not stop it:
// cancel its token.
//
// GCC 12 miscompiles a class prvalue written inside a co_await expression (a lambda, a token, any argument
// made on the spot): it is moved into the coroutine frame bit by bit, so its destructor later frees the wrong
// memory. Inside a coroutine, name such an argument first and pass the name (moved if need be).
namespace vorlanti {

// Shared cancellation state: copies see the same request, so a token kept by a task outlives any one wait.
// The core's operations take its std::stop_token and end promptly with Cancelled when asked.
class CancelToken {
public:
    void cancel() { source_.request_stop(); }
    bool cancelled() const { return source_.stop_requested(); }
    // Throws Cancelled when the token has been cancelled.
    void check() const {
        if (cancelled()) {
            throw Cancelled();
        }
    }
    std::stop_token stop() const { return source_.get_token(); }

private:
    std::stop_source source_;
};

namespace detail {

// A pool job's result or error, carried back to the main thread as a value: Qt's own exception transport
// would wrap our errors, and they must arrive unchanged.
template <class T>
struct Done {
    std::optional<T> value;
    std::exception_ptr error;

    template <class Work>
    static Done run(Work& work, std::stop_token stop) {
        Done done;
        try {
            done.value.emplace(work(std::move(stop)));
        } catch (...) {
            done.error = std::current_exception();
        }
        return done;
    }
    T take() {
        if (error) {
            std::rethrow_exception(error);
        }
        return std::move(*value);
    }
};

template <>
struct Done<void> {
    std::exception_ptr error;

    template <class Work>
    static Done run(Work& work, std::stop_token stop) {
        Done done;
        try {
            work(std::move(stop));
        } catch (...) {
            done.error = std::current_exception();
        }
        return done;
    }
    void take() {
        if (error) {
            std::rethrow_exception(error);
        }
    }
};

} // namespace detail

// Runs `work(stop)` on `pool` and resumes on the main thread with its result, or its error passed on
// unchanged. The token's stop request reaches the work; once the token is cancelled the task gets Cancelled
// instead of whatever the work ended with, so a late answer is dropped.
template <class Work>
auto onPool(QThreadPool& pool, CancelToken token, Work work)
    -> QCoro::Task<std::invoke_result_t<Work&, std::stop_token>> {
    using T = std::invoke_result_t<Work&, std::stop_token>;
    token.check();
    QFuture<detail::Done<T>> future =
        QtConcurrent::run(&pool, [work = std::move(work), stop = token.stop()]() mutable {
            return detail::Done<T>::run(work, stop);
        });
    detail::Done<T> done = co_await future;
    token.check();
    if constexpr (std::is_void_v<T>) {
        done.take();
    } else {
        co_return done.take();
    }
}

// The same on the global thread pool, for short work: service calls, reading /proc.
template <class Work>
auto onPool(CancelToken token, Work work) -> QCoro::Task<std::invoke_result_t<Work&, std::stop_token>> {
    return onPool(*QThreadPool::globalInstance(), std::move(token), std::move(work));
}

// The pool that install work (downloads, unpacking, hashing, swaps) runs on: its threads hold the lowest
// processor priority and the idle I/O class, so that a music program beside it keeps the machine. They keep
// that for good (an unprivileged thread cannot take it back), which is why it is a pool of its own and never
// the global one; the main thread is never lowered.
QThreadPool& installPool();

// Lowers the calling thread of the install pool (once per thread; later calls do nothing).
void lowerInstallThread();

// Runs `work(stop)` on the install pool, as onPool does.
template <class Work>
auto onInstallPool(CancelToken token, Work work)
    -> QCoro::Task<std::invoke_result_t<Work&, std::stop_token>> {
    auto lowered = [work = std::move(work)](std::stop_token stop) mutable {
        lowerInstallThread();
        return work(std::move(stop));
    };
    return onPool(installPool(), std::move(token), std::move(lowered));
}

// Waits `duration` on `clock`. Ends early with Cancelled when the token is cancelled, also while waiting.
QCoro::Task<> sleepFor(Clock& clock, CancelToken token, std::chrono::milliseconds duration);

// Lets a top-level task run to its end. Cancelled ends a task quietly; any other error that escapes it goes
// to `escaped` when given, and is dropped otherwise, so that one failed task never takes the application
// down.
void spawn(QCoro::Task<> task, std::function<void(std::exception_ptr)> escaped = {});

// How many spawned tasks have not ended yet. Lets a test wait until the application is quiet.
int tasksInFlight();

} // namespace vorlanti
