#include "tasks.h"

#include "base/background_work.h"
#include "diagnostics.h"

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

// Everything of one sleep lives in shared state, so the awaiter itself is a plain handle that may be copied.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, CancelToken token, std::chrono::milliseconds duration)
        : state_(std::make_shared<State>(clock, std::move(token), duration)) {}

    bool await_ready() const {
        return state_->token.cancelled() || state_->duration <= std::chrono::milliseconds::zero();
    }
    void await_suspend(std::coroutine_handle<> waiting) {
        state_->sleep->waiting = waiting;
        state_->timer = state_->clock.after(state_->duration, [sleep = state_->sleep] { wake(sleep); });
        state_->stopping =
            std::make_unique<std::stop_callback<WakeLater>>(state_->token.stop(), WakeLater{state_->sleep});
    }
    void await_resume() {
        state_->stopping.reset();
        state_->timer.cancel();
        state_->token.check();
    }

private:
    struct State {
        State(Clock& clock, CancelToken token, std::chrono::milliseconds duration)
            : clock(clock), token(std::move(token)), duration(duration) {}
        Clock& clock;
        CancelToken token;
        std::chrono::milliseconds duration;
        std::shared_ptr<Sleep> sleep = std::make_shared<Sleep>();
        Timer timer;
        std::unique_ptr<std::stop_callback<WakeLater>> stopping;
    };
    std::shared_ptr<State> state_;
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
    SleepAwaiter sleeping(clock, std::move(token), duration);
    co_await sleeping;
}

void spawn(QCoro::Task<> task, std::function<void(std::exception_ptr)> escaped) {
    guarded(std::move(task), std::move(escaped));
}

int tasksInFlight() {
    return inFlight.load();
}

QThreadPool& installPool() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool();
        // One check runs at a time; its unpacking starts threads of its own, which inherit the priority.
        made->setMaxThreadCount(2);
        return made;
    }();
    return *pool;
}

void lowerInstallThread() {
    thread_local const bool lowered = [] {
        const BackgroundPriority got = runInBackground();
        qCDebug(installLog) << "install thread runs at" << got.describe().c_str();
        return true;
    }();
    (void)lowered;
}

} // namespace vorlanti
