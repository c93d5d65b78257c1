// Linked into the end-to-end helper only. With VORLANTI_E2E_LATENCY set, the helper's event loop runs a timer
// every 10 ms and measures how much later than due each tick comes: a tick is late when the loop was busy or
// waiting. Once a second it writes what it saw to the standard error, as one line:
//
//   event-loop-probe ticks=<ticks so far> max-late-ms=<latest a tick came>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

void startProbe() {
    // The helper reads its command line with a plain QCoreApplication first; only the real one is measured.
    if (!std::getenv("VORLANTI_E2E_LATENCY") || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    using Clock = std::chrono::steady_clock;
    static constexpr auto period = std::chrono::milliseconds(10);
    struct State {
        Clock::time_point last = Clock::now();
        Clock::time_point reported = Clock::now();
        long ticks = 0;
        Clock::duration late{};
    };
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(period);
    QObject::connect(timer, &QTimer::timeout, timer, [state = State()]() mutable {
        const Clock::time_point now = Clock::now();
        ++state.ticks;
        state.late = std::max(state.late, now - state.last - period);
        state.last = now;
        if (now - state.reported >= std::chrono::seconds(1)) {
            state.reported = now;
            std::fprintf(stderr, "event-loop-probe ticks=%ld max-late-ms=%lld\n", state.ticks,
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(state.late).count()));
        }
    });
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
