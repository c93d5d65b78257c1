// Linked into the end-to-end helper only. With VORLANTI_E2E_LATENCY set, the helper's event loop runs a timer
// every 10 ms and measures how much later than due each tick comes: a tick is late when the loop was busy or
// waiting. The measure starts at the first tick, once the event loop runs. Once a second it writes what it
// saw to the standard error, as one line, and each tick more than 50 ms late as another:
//
//   event-loop-probe ticks=<ticks so far> max-late-ms=<latest a tick came>
//   event-loop-probe late-ms=<how late> at-ms=<since the first tick>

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
        Clock::time_point first;
        Clock::time_point last;
        Clock::time_point reported;
        long ticks = 0;
        Clock::duration late{};
    };
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(period);
    QObject::connect(timer, &QTimer::timeout, timer, [state = State()]() mutable {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        const Clock::time_point now = Clock::now();
        if (state.ticks++ == 0)
            state.first = state.last = state.reported = now;
        const Clock::duration late = now - state.last - period;
        if (late > milliseconds(50))
            std::fprintf(stderr, "event-loop-probe late-ms=%lld at-ms=%lld\n",
                         static_cast<long long>(duration_cast<milliseconds>(late).count()),
                         static_cast<long long>(duration_cast<milliseconds>(now - state.first).count()));
        state.late = std::max(state.late, late);
        state.last = now;
        if (now - state.reported >= std::chrono::seconds(1)) {
            state.reported = now;
            std::fprintf(stderr, "event-loop-probe ticks=%ld max-late-ms=%lld\n", state.ticks,
                         static_cast<long long>(duration_cast<milliseconds>(state.late).count()));
        }
    });
    timer->start();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
