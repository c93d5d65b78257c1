#include "linux/single_instance_linux.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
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
        bus_.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots);
        bus_.registerService(busName_);
    }
    return true;
}

bool SingleInstance::askToShow(std::chrono::milliseconds patience) {
    if (!bus_.isConnected())
        return false;
    const auto message = QDBusMessage::createMethodCall(busName_, objectPath, "com.vorlanti.Helper", "Show");
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (bus_.call(message, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage)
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
    if (!bus_.isConnected() || !lock_) {
        letGo();
        return;
    }
    QDBusMessage release = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "ReleaseName");
    release << busName_;
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(release, static_cast<int>(patience.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, letGo] {
        watcher->deleteLater();
        letGo();
    });
}

void SingleInstance::Show() {
    emit showRequested();
}

} // namespace vorlanti
