#pragma once

#include "desktop.h"

#include <QDBusConnection>
#include <QString>
#include <memory>
#include <string>

class NotificationServerProxy;

namespace vorlanti {

// Notices through the desktop's notification server (org.freedesktop.Notifications on the session bus). Every
// notice is a notification of its own with the summary "Vorlanti"; none replaces an earlier one. Nothing
// waits for the server and nothing is reported back: a desktop without a notification server shows none, as a
// refused permission does elsewhere.
class BusNotifications : public Notifications {
public:
    explicit BusNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
    ~BusNotifications() override;

    // Permission is the notification server's business on Linux; nothing to ask.
    void requestAuthorization() override {}
    // The identifier is not needed: every notice goes out as a new notification. The title is always
    // "Vorlanti", which goes out as the summary.
    void post(const std::string& identifier, const std::string& title, const std::string& body) override;

    // The body as the server must get it: servers that read markup in bodies get the text with '&', '<', '>'
    // (and quotes) escaped, since plug-in names and reasons come from the service; others get it as it is.
    static QString body(const QString& text, bool serverReadsMarkup);

private:
    std::unique_ptr<NotificationServerProxy> server_;
};

} // namespace vorlanti
