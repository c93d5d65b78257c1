#pragma once

#include <QDBusConnection>
#include <QObject>

namespace vorlanti {

// Reports each wake from sleep: logind's PrepareForSleep(false) on the system bus. Without a system bus or
// logind nothing is ever reported, and checks still run on the timer.
class LogindWake : public QObject {
    Q_OBJECT
public:
    explicit LogindWake(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

signals:
    void woke();
};

} // namespace vorlanti
