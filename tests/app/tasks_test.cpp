/*
 * Tests the coroutine helpers that move work to thread pools, sleep on a clock and start tasks
 * nobody awaits, and the Qt-backed clock. A task is started with spawn, usually wrapped in
 * recorded, which writes its outcome to an Ending; runUntil then turns the event loop until that
 * outcome is there. Work runs on pool threads, while the test bodies and resumed tasks run on the
 * main thread.
 */
#include "app/world.h"
#include "qt_clock.h"
#include "service/server_error.h"
#include "tasks.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <latch>
#include <ostream>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace vorlanti {
namespace {

using namespace test;

// Runs the event loop until `done` holds.
void runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Without a running exec(), processEvents can leave deferred deletions queued, so they are
        // sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(1ms);
        // A fatal assertion returns from this function alone. The calling test carries on after
        // the failure.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing happened";
    }
}

// Records how a task ended.
struct Ending {
    bool ended = false;
    std::exception_ptr error;
};

// Holds `ending` by reference, so the Ending must outlive the task. The error is stored before
// `ended` is set, which means that once `ended` is true the error is final.
QCoro::Task<> recorded(QCoro::Task<> task, Ending& ending) {
    try {
        co_await std::move(task);
    } catch (...) {
        ending.error = std::current_exception();
    }
    ending.ended = true;
}

// Rethrows the stored error so that the catch clause does the type match, which also accepts types
// derived from E. A task that ended without an error gives false.
template <class E>
bool endedWith(const Ending& ending) {
    try {
        if (ending.error) {
            std::rethrow_exception(ending.error);
        }
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

TEST(OnPool, RunsTheWorkOffTheMainThreadAndResumesOnIt) {
    qt();
    CancelToken token;
    std::thread::id worker;
    std::optional<int> result;
    std::thread::id resumedOn;
    // The coroutine reaches its captures through this lambda object, so the lambda and the locals
    // it names must live until the task has ended. Calling an unnamed lambda here would leave the
    // captures dangling after the first suspension.
    auto task = [&]() -> QCoro::Task<> {
        auto work = [&](std::stop_token) {
            worker = std::this_thread::get_id();
            return 42;
        };
        result = co_await onPool(token, std::move(work));
        resumedOn = std::this_thread::get_id();
    };
    spawn(task());
    runUntil([&] { return result.has_value(); });
    EXPECT_EQ(*result, 42);
    EXPECT_NE(worker, std::this_thread::get_id());
    // The test body runs on the main thread, so its own id is the one the task must have resumed
    // on.
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// How the calling thread is scheduled: its policy, nice value and I/O class.
struct Scheduling {
    int policy = -1;
    int nice = 0;
    int ioClass = -1;

    static Scheduling now() {
        errno = 0;
        // Linux keeps a nice value for each thread, so getpriority is given the kernel's thread
        // id. The zeros passed to the other calls mean the calling thread.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        const long io = ::syscall(SYS_ioprio_get, 1, 0); // IOPRIO_WHO_PROCESS, the calling thread
        // The I/O priority holds its class above 13 bits of class data: class 3 with data 7 is 3 *
        // 8192 + 7 = 24583, and 24583 >> 13 is 3 again. A failed call gives -1.
        return {::sched_getscheduler(0), ::getpriority(PRIO_PROCESS, tid),
                io < 0 ? -1 : static_cast<int>(io >> 13)};
    }
    bool operator==(const Scheduling&) const = default;
};

// Lets a failed comparison print the three values in readable form.
std::ostream& operator<<(std::ostream& out, const Scheduling& s) {
    return out << "policy " << s.policy << ", nice " << s.nice << ", I/O class " << s.ioClass;
}

TEST(OnInstallPool, TheWorkAndTheThreadsItStartsRunAtIdlePriorityAndNothingElseDoes) {
    qt();
    // The main thread's scheduling before any pool work is the baseline for both the global pool
    // and the main thread.
    const Scheduling before = Scheduling::now();
    CancelToken token;
    std::optional<Scheduling> work;
    std::optional<Scheduling> started;
    std::optional<Scheduling> global;
    auto task = [&]() -> QCoro::Task<> {
        auto install = [&](std::stop_token) {
            work = Scheduling::now();
            std::thread([&] { started = Scheduling::now(); }).join(); // as the unzip threads are started
        };
        co_await onInstallPool(token, std::move(install));
        auto other = [&](std::stop_token) { global = Scheduling::now(); };
        // Runs after the install work in the same task, so a lowered priority that spread to the
        // global pool would show up here.
        co_await onPool(token, std::move(other));
    };
    spawn(task());
    runUntil([&] { return global.has_value(); });
    // The idle policy, 19 as the weakest nice value, and I/O class 3, which is the idle class.
    const Scheduling idle{SCHED_IDLE, 19, 3};
    EXPECT_EQ(*work, idle);
    EXPECT_EQ(*started, idle);
    EXPECT_EQ(*global, before) << "the global pool";
    EXPECT_EQ(Scheduling::now(), before) << "the main thread";
    // Had the process itself been started at idle policy, the comparisons above could not tell the
    // pools apart.
    EXPECT_NE(before.policy, SCHED_IDLE);
}

TEST(OnPool, PassesTheWorksErrorOnUnchanged) {
    qt();
    Ending ending;
    auto task = [&]() -> QCoro::Task<> {
        CancelToken token;
        auto work = [](std::stop_token) { throw ServerError::status(503); };
        co_await onPool(token, std::move(work));
    };
    spawn(recorded(task(), ending));
    runUntil([&] { return ending.ended; });
    ASSERT_TRUE(endedWith<ServerError>(ending));
    // The type alone was matched above; rethrowing once more gives access to the value, which must
    // still be status 503.
    try {
        std::rethrow_exception(ending.error);
    } catch (const ServerError& error) {
        EXPECT_EQ(error, ServerError::status(503));
    }
}

TEST(OnPool, ACancelledTokenDropsTheLateAnswerAndReachesTheWork) {
    qt();
    // Cancelled before: the work never runs.
    {
        CancelToken token;
        token.cancel();
        // Atomic because the work would write it on a pool thread while the test reads it on the
        // main thread.
        std::atomic<bool> ran = false;
        Ending ending;
        auto task = [&]() -> QCoro::Task<> {
            auto work = [&](std::stop_token) { ran = true; };
            co_await onPool(token, std::move(work));
        };
        spawn(recorded(task(), ending));
        runUntil([&] { return ending.ended; });
        EXPECT_TRUE(endedWith<Cancelled>(ending));
        EXPECT_FALSE(ran);
    }
    // Cancelled while the work runs: the work sees the stop request, and even though it answers, the task
    // gets Cancelled.
    {
        CancelToken token;
        // Makes sure the work is running before the cancel; otherwise this could turn into the
        // case above, where it never starts.
        std::latch started(1);
        std::atomic<bool> sawStop = false;
        Ending ending;
        std::optional<int> answer;
        auto task = [&]() -> QCoro::Task<> {
            auto work = [&](std::stop_token stop) {
                started.count_down();
                while (!stop.stop_requested()) {
                    std::this_thread::sleep_for(1ms);
                }
                sawStop = true;
                return 7; // a late answer
            };
            answer = co_await onPool(token, std::move(work));
        };
        spawn(recorded(task(), ending));
        // Blocks without turning the event loop. That works because spawn has already run the task
        // up to the point where the work is handed to the pool.
        started.wait();
        token.cancel();
        runUntil([&] { return ending.ended; });
        EXPECT_TRUE(sawStop);
        EXPECT_TRUE(endedWith<Cancelled>(ending));
        // The co_await threw, so the assignment never took place and the 7 is lost.
        EXPECT_FALSE(answer);
    }
}

TEST(SleepFor, EndsWhenTheClockGetsThereAndNotBefore) {
    qt();
    ManualClock clock;
    CancelToken token;
    Ending ending;
    spawn(recorded(sleepFor(clock, token, 5s), ending));
    // 4999 ms leaves the 5 s sleep one millisecond short; the next advance makes it 5000 ms.
    clock.advance(4999ms);
    EXPECT_FALSE(ending.ended);
    clock.advance(1ms);
    // No event loop ran in between: the clock's advance resumes the sleeping task directly.
    EXPECT_TRUE(ending.ended);
    EXPECT_FALSE(ending.error);
    EXPECT_EQ(clock.pending(), 0u);

    // Nothing to wait for: no timer at all.
    Ending none;
    spawn(recorded(sleepFor(clock, token, 0s), none));
    EXPECT_TRUE(none.ended);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST(SleepFor, ACancelledTokenEndsTheSleepWithCancelled) {
    qt();
    ManualClock clock;
    // Cancelled while sleeping: the task ends from the event loop, not inside cancel(), and its timer goes.
    {
        CancelToken token;
        Ending ending;
        spawn(recorded(sleepFor(clock, token, 1h), ending));
        token.cancel();
        EXPECT_FALSE(ending.ended);
        runUntil([&] { return ending.ended; });
        EXPECT_TRUE(endedWith<Cancelled>(ending));
        EXPECT_EQ(clock.pending(), 0u);
        // The clock reaching the time later finds nothing to wake.
        clock.advance(2h);
    }
    // Cancelled before: no wait at all.
    {
        CancelToken token;
        token.cancel();
        Ending ending;
        spawn(recorded(sleepFor(clock, token, 1h), ending));
        EXPECT_TRUE(ending.ended);
        EXPECT_TRUE(endedWith<Cancelled>(ending));
    }
    // A token copied into the task outlives the one the caller held.
    {
        Ending ending;
        auto token = std::make_unique<CancelToken>();
        spawn(recorded(sleepFor(clock, *token, 1s), ending));
        // Copies share one cancelled state: cancelling this copy ends a sleep that was started
        // with the original.
        CancelToken kept = *token;
        token.reset();
        kept.cancel();
        runUntil([&] { return ending.ended; });
        EXPECT_TRUE(endedWith<Cancelled>(ending));
    }
}

TEST(Spawn, CatchesWhatEscapesAndCountsTasksInFlight) {
    qt();
    ManualClock clock;
    // The counts below are relative to this one, so tasks left over from elsewhere do not disturb
    // them.
    const int before = tasksInFlight();
    std::vector<std::string> escaped;
    auto failing = [&]() -> QCoro::Task<> {
        // Nothing cancels this token, so the task ends by its own exception once the clock reaches
        // one second.
        CancelToken token;
        co_await sleepFor(clock, token, 1s);
        throw std::runtime_error("boom");
    };
    auto report = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            escaped.push_back(e.what());
        }
    };
    spawn(failing(), report);
    CancelToken cancelled;
    spawn(sleepFor(clock, cancelled, 1s), report);
    EXPECT_EQ(tasksInFlight(), before + 2);

    cancelled.cancel();
    // A cancelled sleep ends from the event loop, so the loop must turn before the count drops by
    // one.
    runUntil([&] { return tasksInFlight() == before + 1; });
    clock.advance(1s);
    EXPECT_EQ(tasksInFlight(), before);
    // Cancelled is the quiet end; only the real error is reported.
    EXPECT_EQ(escaped, std::vector<std::string>{"boom"});
}

TEST(QtClock, TimersFireOnTheEventLoopUntilCancelled) {
    qt();
    QtClock clock;
    int once = 0;
    int cancelledOnce = 0;
    int repeated = 0;
    Timer keep = clock.after(0ms, [&] { ++once; });
    // Even a 0 ms timer waits for the event loop, so cancelling before the loop runs is early
    // enough to stop the callback.
    Timer dropped = clock.after(0ms, [&] { ++cancelledOnce; });
    dropped.cancel();
    Timer repeating = clock.every(1ms, [&] { ++repeated; });
    runUntil([&] { return once == 1 && repeated >= 3; });
    repeating.cancel();
    const int seen = repeated;
    QCoreApplication::processEvents();
    // Five periods of the 1 ms timer: if it were still running, the next processEvents would raise
    // the count.
    std::this_thread::sleep_for(5ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(once, 1);
    EXPECT_EQ(cancelledOnce, 0);
    EXPECT_EQ(repeated, seen);
}

} // namespace
} // namespace vorlanti
