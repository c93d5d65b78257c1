#include "linux/notifications_linux.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace vorlanti {

namespace {

constexpr auto service = "org.freedesktop.Notifications";
constexpr auto path = "/org/freedesktop/Notifications";
constexpr auto interface = "org.freedesktop.Notifications";

} // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus) : bus_(std::move(bus)) {}

QString DesktopNotifications::body(const QString& text, bool serverReadsMarkup) {
    return serverReadsMarkup ? text.toHtmlEscaped() : text;
}

void DesktopNotifications::notify(const QString& text) {
    // Whether bodies are read as markup is the server's choice, so ask it first. Both calls go out on one
    // connection to one server, which answers in order, so notices keep their order.
    auto capabilities = QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(capabilities));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [bus = bus_, text](QDBusPendingCallWatcher* call) mutable {
                         call->deleteLater();
                         QDBusPendingReply<QStringList> reply = *call;
                         if (reply.isError())
                             return;
                         auto notify = QDBusMessage::createMethodCall(service, path, interface, "Notify");
                         notify << QStringLiteral("Vorlanti Helper") // app_name
                                << 0u                                // replaces_id: always a new notification
                                << QStringLiteral(VORLANTI_APP_ID)   // app_icon: the installed icon
                                << QStringLiteral("Vorlanti")        // summary
                                << body(text, reply.value().contains("body-markup"))
                                << QStringList() // actions
                                << QVariantMap() // hints
                                << -1;           // expire_timeout: the server's default
                         bus.asyncCall(notify);
                     });
}

} // namespace vorlanti
