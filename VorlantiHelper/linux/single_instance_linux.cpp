#include "linux/single_instance_linux.h"

#include <QDBusMessage>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorlanti {

SingleInstance::SingleInstance(std::filesystem::path lockFile, QString busName, QDBusConnection bus,
                               QObject* parent)
    : QObject(parent), lockFile_(std::move(lockFile)), busName_(std::move(busName)), bus_(std::move(bus)) {}

SingleInstance::~SingleInstance() {
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool SingleInstance::claim() {
    std::filesystem::create_directories(lockFile_.parent_path());
    const int descriptor = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + lockFile_.string());
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        ::close(descriptor);
        if (error == EWOULDBLOCK)
            return false;
        throw std::system_error(error, std::generic_category(), "cannot lock " + lockFile_.string());
    }
    // Held (and the lock with it) until the process ends; the descriptor is not passed to children.
    descriptor_ = descriptor;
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

void SingleInstance::Show() {
    emit showRequested();
}

} // namespace vorlanti
