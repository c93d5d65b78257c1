#pragma once

#include "base/process_lock.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace vorlanti {

// One helper per user. The first instance holds an exclusive lock on a file in the support folder for as long
// as it runs and owns a name on the session bus with a `Show` method; a later launch finds the lock taken,
// asks the first instance through that name to show its link window, and ends. The later launch passes on
// the token its launcher gave it, since only a window activated with that token may take the focus from the
// window the user is in (Wayland's activation protocol; X11 window managers that prevent focus stealing).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `busName` is the application id.
    SingleInstance(std::filesystem::path lockFile, QString busName,
                   QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock. True when this is the only instance: the name is then claimed on the bus (a session
    // without a bus still runs, only a later launch cannot reach it). False when another instance holds the
    // lock. Throws std::system_error when the lock file cannot be made or locked at all.
    bool claim();

    // Asks the running instance to show its link window, activated with `activationToken`, waiting up to
    // `patience` for it to own its name (it takes the lock before it claims the name). True when it answered.
    bool askToShow(const QString& activationToken,
                   std::chrono::milliseconds patience = std::chrono::seconds(5));

    // The token this process was launched with: $XDG_ACTIVATION_TOKEN, else $DESKTOP_STARTUP_ID; empty
    // when there is neither.
    static QString launchToken();

    // Gives up the name on the bus and the lock, so that a new build started in this process's place (or a
    // later launch) becomes the one instance, then calls `released`. Asynchronous: a bus that does not answer
    // within `patience` is not waited for longer.
    void release(std::function<void()> released,
                 std::chrono::milliseconds patience = std::chrono::seconds(2));

    static constexpr const char* objectPath = "/com/vorlanti/Helper";

signals:
    // A later launch asked for the link window; `activationToken` is its launcher's, or empty.
    void showRequested(const QString& activationToken);

public slots:
    // Called through the bus by a later launch (the adaptor made from com.vorlanti.Helper.xml).
    void Show(const QString& activationToken);

private:
    std::filesystem::path lockFile_;
    QString busName_;
    QDBusConnection bus_;
    std::optional<ProcessLock> lock_;
};

} // namespace vorlanti
