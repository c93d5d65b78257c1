// Linked into the end-to-end helper only. With VORLANTI_E2E_LATENCY set, the helper's event loop runs a timer
// every 10 ms, and a thread of the probe's own measures how much later than due each tick comes: a tick is
// late when the loop was busy or waiting. The measure starts when the application object is made, so the work
// before the loop first runs counts as the first tick's lateness; a loop that is stuck counts as late for as
// long as it is stuck, whether a tick ever comes again or not.
//
// Each lateness is also given less the time the interface thread spent ready to run but waiting for a CPU
// (its run-queue wait, from /proc's schedstat): what is left is the loop's own doing, time it ran or waited
// for something, which other programs on the machine can lengthen only a little (a slower disk, a slower X
// server), where they can lengthen the whole lateness without bound.
//
// A SIGUSR1 marks the start-up as over (the test sends it once the first window is up); from then on the most
// own lateness is also kept apart.
//
// Once a second the thread writes what it saw to the standard error, as one line, and each lateness of more
// than 50 ms as another:
//
//   event-loop-probe ticks=<ticks so far> max-late-ms=<latest a tick came or is> max-own-late-ms=<of that,
//   the most that was the loop's own doing> started-own-late-ms=<the same since the SIGUSR1>
//   event-loop-probe late-ms=<how late> own-ms=<the loop's own doing> at-ms=<since the application object
//   was made>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
constexpr auto period = milliseconds(10);

std::atomic<long> ticks{0};
std::atomic<Clock::rep> first{0};
std::atomic<Clock::rep> last{0};
// The interface thread's run-queue wait at the last tick, in nanoseconds.
std::atomic<long long> queuedAtLast{0};
// The latest a tick came, as the ticks measure it, whole and as the loop's own doing.
std::atomic<Clock::rep> tickLate{0};
std::atomic<Clock::rep> tickOwnLate{0};
std::atomic<Clock::rep> tickStartedOwnLate{0};
// Whether the start-up is over.
std::atomic<bool> started{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The interface thread's schedstat: nanoseconds run, nanoseconds waited in the run queue, times run.
int schedstat = -1;

long long ms(Clock::duration duration) {
    return static_cast<long long>(duration_cast<milliseconds>(duration).count());
}

// The interface thread's run-queue wait so far; 0 where the kernel does not keep it, which leaves every
// lateness whole.
long long queued() {
    char text[96] = {};
    long long ran = 0, waited = 0;
    if (schedstat < 0 || ::pread(schedstat, text, sizeof text - 1, 0) <= 0 ||
        std::sscanf(text, "%lld %lld", &ran, &waited) != 2)
        return 0;
    return waited;
}

// A lateness less the run-queue wait since the last tick.
Clock::duration own(Clock::duration late, long long queuedNow) {
    return std::max(Clock::duration(),
                    late - duration_cast<Clock::duration>(nanoseconds(queuedNow - queuedAtLast)));
}

void report(Clock::duration late, Clock::duration ownLate, Clock::time_point now) {
    std::fprintf(stderr, "event-loop-probe late-ms=%lld own-ms=%lld at-ms=%lld\n", ms(late), ms(ownLate),
                 ms(now - Clock::time_point(Clock::duration(first.load()))));
}

void watch() {
    Clock::duration maxLate{}, maxOwnLate{}, maxStartedOwnLate{};
    Clock::duration reportedLate{};
    for (;;) {
        std::this_thread::sleep_for(milliseconds(1000));
        const Clock::time_point now = Clock::now();
        const Clock::time_point since(Clock::duration(last.load()));
        // The loop is late now by as much as the next tick is overdue.
        const Clock::duration late = now - since - period;
        const Clock::duration ownLate = own(late, queued());
        if (late > milliseconds(50) && late > reportedLate)
            report(late, ownLate, now);
        reportedLate = late;
        maxLate = std::max({maxLate, late, Clock::duration(tickLate.load())});
        maxOwnLate = std::max({maxOwnLate, ownLate, Clock::duration(tickOwnLate.load())});
        if (started)
            maxStartedOwnLate =
                std::max({maxStartedOwnLate, ownLate, Clock::duration(tickStartedOwnLate.load())});
        std::fprintf(
            stderr,
            "event-loop-probe ticks=%ld max-late-ms=%lld max-own-late-ms=%lld started-own-late-ms=%lld\n",
            ticks.load(), ms(maxLate), ms(maxOwnLate), ms(maxStartedOwnLate));
    }
}

void startProbe() {
    // The helper reads its command line with a plain QCoreApplication first; only the real one is measured.
    if (!std::getenv("VORLANTI_E2E_LATENCY") || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    struct sigaction action {};
    action.sa_handler = [](int) { started = true; };
    ::sigaction(SIGUSR1, &action, nullptr);
    schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(period);
    QObject::connect(timer, &QTimer::timeout, timer, [] {
        const Clock::time_point now = Clock::now();
        const long long queuedNow = queued();
        ticks.fetch_add(1);
        const Clock::duration late = now - Clock::time_point(Clock::duration(last.load())) - period;
        const Clock::duration ownLate = own(late, queuedNow);
        if (late > milliseconds(50))
            report(late, ownLate, now);
        tickLate = std::max(tickLate.load(), late.count());
        tickOwnLate = std::max(tickOwnLate.load(), ownLate.count());
        if (started)
            tickStartedOwnLate = std::max(tickStartedOwnLate.load(), ownLate.count());
        queuedAtLast = queuedNow;
        last = now.time_since_epoch().count();
    });
    queuedAtLast = queued();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    first = now;
    last = now;
    std::thread(watch).detach();
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
