/*
 * Follows whether NetworkManager calls the connection metered. The constructor subscribes to
 * property changes and then asks for the present value without blocking; both answers end in take,
 * which updates metered_. A change notice sets changed_, after which the first answer no longer
 * counts.
 */
#include "linux/network_linux.h"

#include "diagnostics.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace vorlanti {

namespace {

// Serves as the bus name and also as the name of the interface that holds the Metered property.
const QString service = QStringLiteral("org.freedesktop.NetworkManager");
const QString path = QStringLiteral("/org/freedesktop/NetworkManager");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

SystemNetwork::SystemNetwork(QDBusConnection bus) {
    // Subscribing comes before asking, so that a change made in between is not missed.
    bus.connect(service, path, properties, QStringLiteral("PropertiesChanged"), this,
                SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    auto get = QDBusMessage::createMethodCall(service, path, properties, QStringLiteral("Get"));
    get << service << QStringLiteral("Metered");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (!reply.isValid()) {
            qCInfo(appLog)
                << "NetworkManager does not say whether the connection is metered: every download goes";
        } else if (!changed_) {
            // Reached only while no notice has come, so an older answer cannot overwrite a newer
            // value.
            take(reply.value().variant().toUInt());
        }
        call->deleteLater();
    });
}

void SystemNetwork::propertiesChanged(const QString& interface, const QVariantMap& changed,
                                      const QStringList&) {
    if (interface != service || !changed.contains(QStringLiteral("Metered"))) {
        return;
    }
    changed_ = true;
    take(changed.value(QStringLiteral("Metered")).toUInt());
}

void SystemNetwork::take(uint value) {
    // NetworkManager's NMMetered: 1 yes, 2 no, 3 guessed yes, 4 guessed no, 0 unknown.
    const bool metered = value == 1 || value == 3;
    // Only a switch is logged: going from 3 to 1 stays metered and says nothing. Unknown (0)
    // counts as not metered.
    if (metered != metered_) {
        qCInfo(appLog) << (metered ? "the connection is metered: large downloads wait"
                                   : "the connection is not metered");
    }
    metered_ = metered;
}

} // namespace vorlanti
