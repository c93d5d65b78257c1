#pragma once

#include "desktop.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace vorlanti {

// The connection as NetworkManager tells it on the system bus: its Metered property, "yes" and "guess yes"
// counting as metered, read once asynchronously and then followed through its PropertiesChanged signal. (Qt
// 6.4's network information, which reads the same property, reports only changes and misses the value it
// starts with, so that a computer already on a metered link would count as unmetered until the link
// changed.) Where NetworkManager does not answer, the connection counts as unmetered, as the helper always
// took it. Made on the interface thread.
class SystemNetwork : public QObject, public Network {
    Q_OBJECT
public:
    explicit SystemNetwork(QDBusConnection bus = QDBusConnection::systemBus());
    bool metered() override { return metered_; }

private slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed,
                           const QStringList& invalidated);

private:
    void take(uint value);

    bool metered_ = false;
    // A change has been heard, which the first reading (perhaps answered later) must not undo.
    bool changed_ = false;
};

} // namespace vorlanti
