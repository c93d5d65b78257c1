#include "linux/wake_linux.h"

#include "logind_manager_proxy.h"

namespace vorlanti {

LogindWake::LogindWake(QDBusConnection bus, QObject* parent) : QObject(parent) {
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
