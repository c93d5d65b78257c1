#pragma once

#include <QDBusConnection>
#include <QString>
#include <memory>

class NotificationServerProxy;

namespace vorlanti {

// Notices through the desktop's notification server (org.freedesktop.Notifications on the session bus). Every
// notice is a notification of its own with the summary "Vorlanti"; none replaces an earlier one. Nothing
// waits for the server and nothing is reported back: a desktop without a notification server shows none, as a
// refused permission does elsewhere.
class DesktopNotifications {
public:
    explicit DesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
    ~DesktopNotifications();

    void notify(const QString& body);

    // The body as the server must get it: servers that read markup in bodies get the text with '&', '<', '>'
    // (and quotes) escaped, since plug-in names and reasons come from the service; others get it as it is.
    static QString body(const QString& text, bool serverReadsMarkup);

private:
    std::unique_ptr<NotificationServerProxy> server_;
};

} // namespace vorlanti
