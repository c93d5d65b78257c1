#include "linux/wake_linux.h"

namespace vorlanti {

LogindWake::LogindWake(QDBusConnection bus, QObject* parent) : QObject(parent) {
    // Only logind itself may announce sleep: the sender must own its well-known name.
    bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void LogindWake::prepareForSleep(bool start) {
    // true is sent before sleeping, false after waking up.
    if (!start)
        emit woke();
}

} // namespace vorlanti
