/*
 * Keeps one instance running by means of a process lock, and a bus name through which later
 * launches reach it. The lock alone decides who is first; the object and the name are exported
 * only once it is held. A request sent by askToShow() arrives in the first instance as Show() and
 * leaves it as a signal. Giving up goes the other way round, name first and lock last.
 */
#include "linux/single_instance_linux.h"

#include "helper_adaptor.h"
#include "helper_proxy.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorlanti {

SingleInstance::SingleInstance(std::filesystem::path lockFile, QString busName, QDBusConnection bus,
                               QObject* parent)
    : QObject(parent), lockFile_(std::move(lockFile)), busName_(std::move(busName)), bus_(std::move(bus)) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim() {
    // Held until the process ends.
    lock_ = ProcessLock::take(lockFile_);
    if (!lock_)
        return false;
    if (bus_.isConnected()) {
        // The object is exported before the name is claimed, so a launch that finds the name owned
        // also finds the object behind it.
        new HelperAdaptor(this);
        bus_.registerObject(objectPath, this);
        bus_.registerService(busName_);
    }
    return true;
}

QString SingleInstance::launchToken() {
    // The launcher hands its token to the program it starts; a Wayland compositor's wins where both are set.
    for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
        if (const char* token = std::getenv(variable); token && *token)
            return QString::fromUtf8(token);
    return {};
}

bool SingleInstance::askToShow(const QString& activationToken, std::chrono::milliseconds patience) {
    if (!bus_.isConnected())
        return false;
    // This launch has nothing else to do until the first instance answers, so it waits for the answer.
    HelperProxy helper(busName_, objectPath, bus_);
    // This limit is for one call, and `patience` is checked only between calls: with 5 s of
    // patience, an unanswered call begun at 4.9 s ends near 9.9 s.
    helper.setTimeout(5000);
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (;;) {
        QDBusPendingReply<> reply = helper.Show(activationToken);
        reply.waitForFinished();
        if (reply.isValid())
            return true;
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void SingleInstance::release(std::function<void()> released, std::chrono::milliseconds patience) {
    auto letGo = [this, released = std::move(released)] {
        bus_.unregisterObject(objectPath);
        lock_.reset();
        released();
    };
    // With no bus or no lock there is no name to wait for, so `released` runs before this method
    // returns.
    if (!bus_.isConnected() || !lock_) {
        letGo();
        return;
    }
    QDBusMessage release = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "ReleaseName");
    release << busName_;
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(release, static_cast<int>(patience.count())), this);
    // An answer, an error and a timeout all end here, so the lock is let go in each case.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, letGo] {
        watcher->deleteLater();
        letGo();
    });
}

void SingleInstance::Show(const QString& activationToken) {
    emit showRequested(activationToken);
}

} // namespace vorlanti
