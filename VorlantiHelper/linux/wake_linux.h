#pragma once

#include "desktop.h"

#include <QDBusConnection>
#include <QObject>
#include <functional>

namespace vorlanti {

// Reports each wake from sleep: logind's PrepareForSleep(false) on the system bus, heard from the first
// `observe` on. Without a system bus or logind nothing is ever reported, and checks still run on the timer.
class LogindWakeObserver : public QObject, public Wake {
    Q_OBJECT
public:
    // The system bus is reached only once `observe` is called.
    LogindWakeObserver();
    explicit LogindWakeObserver(QDBusConnection bus, QObject* parent = nullptr);

    // Calls `woke` at each wake; the `woke` signal says the same.
    void observe(std::function<void()> woke) override;

signals:
    void woke();

private:
    void listen(QDBusConnection bus);

    bool listening_ = false;
};

} // namespace vorlanti
