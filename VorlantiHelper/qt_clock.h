#pragma once

#include "clock.h"

#include <QObject>

namespace vorlanti {

// The real clock: the system's wall clock, and QTimer on the thread that made the clock (the main thread).
// Timers end with the clock.
class QtClock : public Clock {
public:
    Time now() const override;
    Timer after(std::chrono::milliseconds delay, std::function<void()> fire) override;
    Timer every(std::chrono::milliseconds period, std::function<void()> fire) override;

private:
    void arm(std::chrono::milliseconds delay, std::shared_ptr<bool> cancelled, std::function<void()> fire);

    QObject context_;
};

} // namespace vorlanti
