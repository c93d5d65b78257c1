#include "linux/notifications_linux.h"

#include "notification_server_proxy.h"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace vorlanti {

BusNotifications::BusNotifications(QDBusConnection bus)
    : server_(std::make_unique<NotificationServerProxy>("org.freedesktop.Notifications",
                                                        "/org/freedesktop/Notifications", bus)) {}

BusNotifications::~BusNotifications() = default;

QString BusNotifications::body(const QString& text, bool serverReadsMarkup) {
    return serverReadsMarkup ? text.toHtmlEscaped() : text;
}

void BusNotifications::post(const std::string&, const std::string&, const std::string& body) {
    const QString text = QString::fromStdString(body);
    // Whether bodies are read as markup is the server's choice, so ask it first. Both calls go out on one
    // connection to one server, which answers in order, so notices keep their order.
    auto* watcher = new QDBusPendingCallWatcher(server_->GetCapabilities(), server_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [server = server_.get(), text](QDBusPendingCallWatcher* call) {
                         call->deleteLater();
                         QDBusPendingReply<QStringList> reply = *call;
                         if (reply.isError())
                             return;
                         // Nobody waits for the notification's id.
                         server->Notify("Vorlanti Helper", // app_name
                                        0,                 // replaces_id: always a new notification
                                        VORLANTI_APP_ID,   // app_icon: the installed icon
                                        "Vorlanti",        // summary
                                        BusNotifications::body(text, reply.value().contains("body-markup")),
                                        {},  // actions
                                        {},  // hints
                                        -1); // expire_timeout: the server's default
                     });
}

} // namespace vorlanti
