#include "tasks.h"

#include <QTimer>
#include <atomic>
#include <coroutine>
#include <memory>
#include <optional>

namespace vorlanti {

namespace {

std::atomic<int> inFlight{0};

// What a sleep shares with the clock's timer and the token's stop callback: whichever comes first wakes the
// task, exactly once, and the later one finds nothing to do even after the task has ended.
struct Sleep {
    std::coroutine_handle<> waiting;
    bool woken = false;
};

void wake(const std::shared_ptr<Sleep>& sleep) {
    if (!sleep->woken && sleep->waiting) {
        sleep->woken = true;
        sleep->waiting.resume();
    }
}

// Runs where the token is cancelled, which may be deep inside the caller of cancel(): the task resumes from
// the event loop instead, never in the middle of someone else's code.
struct WakeLater {
    std::shared_ptr<Sleep> sleep;
    void operator()() const {
        QTimer::singleShot(0, [sleep = sleep] { wake(sleep); });
    }
};

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, CancelToken token, std::chrono::milliseconds duration)
        : clock_(clock), token_(std::move(token)), duration_(duration) {}

    bool await_ready() const { return token_.cancelled() || duration_ <= std::chrono::milliseconds::zero(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        sleep_->waiting = waiting;
        timer_ = clock_.after(duration_, [sleep = sleep_] { wake(sleep); });
        stopping_ = std::make_unique<std::stop_callback<WakeLater>>(token_.stop(), WakeLater{sleep_});
    }
    void await_resume() {
        stopping_.reset();
        timer_.cancel();
        token_.check();
    }

private:
    Clock& clock_;
    CancelToken token_;
    std::chrono::milliseconds duration_;
    std::shared_ptr<Sleep> sleep_ = std::make_shared<Sleep>();
    Timer timer_;
    std::unique_ptr<std::stop_callback<WakeLater>> stopping_;
};

QCoro::Task<> guarded(QCoro::Task<> task, std::function<void(std::exception_ptr)> escaped) {
    ++inFlight;
    try {
        co_await std::move(task);
    } catch (const Cancelled&) {
        // the usual end of a task that was asked to stop
    } catch (...) {
        if (escaped) {
            try {
                escaped(std::current_exception());
            } catch (...) {
                // the handler's own failure has nowhere further to go
            }
        }
    }
    --inFlight;
}

} // namespace

QCoro::Task<> sleepFor(Clock& clock, CancelToken token, std::chrono::milliseconds duration) {
    co_await SleepAwaiter(clock, std::move(token), duration);
}

void spawn(QCoro::Task<> task, std::function<void(std::exception_ptr)> escaped) {
    guarded(std::move(task), std::move(escaped));
}

int tasksInFlight() {
    return inFlight.load();
}

} // namespace vorlanti
