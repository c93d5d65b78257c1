// Linked into the end-to-end helper only. With VORLANTI_E2E_LATENCY set, the helper's event loop runs a timer
// every 10 ms, and a thread of the probe's own measures how much later than due each tick comes: a tick is
// late when the loop was busy or waiting. The measure starts when the application object is made, so the work
// before the loop first runs counts as the first tick's lateness; a loop that is stuck counts as late for as
// long as it is stuck, whether a tick ever comes again or not. Once a
// second the thread writes what it saw to the standard error, as one line, and each lateness of more than
// 50 ms as another:
//
//   event-loop-probe ticks=<ticks so far> max-late-ms=<latest a tick came or is>
//   event-loop-probe late-ms=<how late> at-ms=<since the application object was made>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
constexpr auto period = milliseconds(10);

std::atomic<long> ticks{0};
std::atomic<Clock::rep> first{0};
std::atomic<Clock::rep> last{0};
// The latest a tick came, as the ticks measure it.
std::atomic<Clock::rep> tickLate{0};

long long ms(Clock::duration duration) {
    return static_cast<long long>(duration_cast<milliseconds>(duration).count());
}

void watch() {
    Clock::duration maxLate{};
    Clock::duration reportedLate{};
    for (;;) {
        std::this_thread::sleep_for(milliseconds(1000));
        const Clock::time_point now = Clock::now();
        const Clock::time_point since(Clock::duration(last.load()));
        // The loop is late now by as much as the next tick is overdue.
        const Clock::duration late = now - since - period;
        if (late > milliseconds(50) && late > reportedLate)
            std::fprintf(stderr, "event-loop-probe late-ms=%lld at-ms=%lld\n", ms(late),
                         ms(now - Clock::time_point(Clock::duration(first.load()))));
        reportedLate = late;
        maxLate = std::max({maxLate, late, Clock::duration(tickLate.load())});
        std::fprintf(stderr, "event-loop-probe ticks=%ld max-late-ms=%lld\n", ticks.load(), ms(maxLate));
    }
}

void startProbe() {
    // The helper reads its command line with a plain QCoreApplication first; only the real one is measured.
    if (!std::getenv("VORLANTI_E2E_LATENCY") || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(period);
    QObject::connect(timer, &QTimer::timeout, timer, [] {
        const Clock::time_point now = Clock::now();
        const Clock::rep at = now.time_since_epoch().count();
        ticks.fetch_add(1);
        const Clock::duration late = now - Clock::time_point(Clock::duration(last.load())) - period;
        if (late > milliseconds(50))
            std::fprintf(stderr, "event-loop-probe late-ms=%lld at-ms=%lld\n", ms(late),
                         ms(now - Clock::time_point(Clock::duration(first.load()))));
        if (late.count() > tickLate.load())
            tickLate = late.count();
        last = at;
    });
    const Clock::rep now = Clock::now().time_since_epoch().count();
    first = now;
    last = now;
    std::thread(watch).detach();
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
