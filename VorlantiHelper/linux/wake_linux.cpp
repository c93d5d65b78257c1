#include "linux/wake_linux.h"

#include "logind_manager_proxy.h"

namespace vorlanti {

LogindWakeObserver::LogindWakeObserver() = default;

LogindWakeObserver::LogindWakeObserver(QDBusConnection bus, QObject* parent) : QObject(parent) {
    listen(std::move(bus));
}

void LogindWakeObserver::observe(std::function<void()> woke) {
    if (!listening_)
        listen(QDBusConnection::systemBus());
    connect(this, &LogindWakeObserver::woke, this, std::move(woke));
}

void LogindWakeObserver::listen(QDBusConnection bus) {
    listening_ = true;
    // Only logind itself may announce sleep: a proxy on its well-known name hears only that name's owner.
    auto* manager =
        new LogindManagerProxy("org.freedesktop.login1", "/org/freedesktop/login1", std::move(bus), this);
    connect(manager, &LogindManagerProxy::PrepareForSleep, this, [this](bool start) {
        // true is sent before sleeping, false after waking up.
        if (!start)
            emit woke();
    });
}

} // namespace vorlanti
