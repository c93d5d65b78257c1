/*
 * Builds one-shot and repeating timers on QTimer. Each shares a heap flag with the Timer it
 * returns, and the flag is read only when a Qt timeout arrives, so a set flag silences the
 * callback while the Qt timer stays pending until then. One-shot delays pass through arm(), which
 * re-arms itself until nothing is left to wait.
 */
#include "qt_clock.h"

#include <QTimer>
#include <algorithm>
#include <limits>

namespace vorlanti {

namespace {

// QTimer counts in int milliseconds; a longer delay is waited in parts.
constexpr std::chrono::milliseconds longestPart{std::numeric_limits<int>::max()};

} // namespace

Clock::Time QtClock::now() const {
    return std::chrono::system_clock::now();
}

Timer QtClock::after(std::chrono::milliseconds delay, std::function<void()> fire) {
    auto cancelled = std::make_shared<bool>(false);
    // A negative delay counts as zero; fire still runs from the event loop, never inside this
    // call.
    arm(std::max(delay, std::chrono::milliseconds::zero()), cancelled, std::move(fire));
    return Timer(cancelled);
}

void QtClock::arm(std::chrono::milliseconds delay, std::shared_ptr<bool> cancelled,
                  std::function<void()> fire) {
    // For 30 days, 2,592,000,000 ms, the first part is 2,147,483,647 ms and rest is 444,516,353
    // ms, which the callback arms next.
    const std::chrono::milliseconds part = std::min(delay, longestPart);
    QTimer::singleShot(static_cast<int>(part.count()), Qt::PreciseTimer, &context_,
                       [this, rest = delay - part, cancelled, fire = std::move(fire)]() mutable {
                           if (*cancelled) {
                               return;
                           }
                           if (rest > std::chrono::milliseconds::zero()) {
                               arm(rest, cancelled, std::move(fire));
                           } else {
                               fire();
                           }
                       });
}

Timer QtClock::every(std::chrono::milliseconds period, std::function<void()> fire) {
    auto cancelled = std::make_shared<bool>(false);
    auto* timer = new QTimer(&context_);
    // Zero or negative periods become 1 ms. Longer periods than longestPart are shortened to it,
    // not waited in parts as in arm().
    timer->setInterval(std::clamp(period, std::chrono::milliseconds(1), longestPart));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, cancelled, fire = std::move(fire)] {
        if (*cancelled) {
            timer->stop();
            // The timer is still emitting timeout and owns this running lambda, so its deletion
            // waits for the event loop.
            timer->deleteLater();
            return;
        }
        fire();
    });
    timer->start();
    return Timer(cancelled);
}

} // namespace vorlanti
