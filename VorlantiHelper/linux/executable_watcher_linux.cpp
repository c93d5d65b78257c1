/*
 * Remembers the device and inode of the executable at construction, then compares them with
 * whatever file later holds that path. Folder events only start or restart a timer; the comparison
 * happens when it runs out, so a burst of events leads to one check. Any failure during setup
 * leaves the notifier null and the object idle.
 */
#include "linux/executable_watcher_linux.h"

#include <array>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlanti {

ExecutableWatcher::ExecutableWatcher(std::filesystem::path executable, std::chrono::milliseconds settle,
                                     QObject* parent)
    : QObject(parent), executable_(std::move(executable)) {
    quiet_.setSingleShot(true);
    quiet_.setInterval(settle);
    connect(&quiet_, &QTimer::timeout, this, &ExecutableWatcher::settled);

    struct stat running {};
    if (::stat(executable_.c_str(), &running) != 0)
        return;
    device_ = running.st_dev;
    inode_ = running.st_ino;
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor_ < 0)
        return;
    // A rename onto the name, a new file made under it, or a file under it written in place.
    const std::string folder = executable_.parent_path().string();
    if (::inotify_add_watch(descriptor_, folder.c_str(),
                            IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
        ::close(descriptor_);
        descriptor_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ExecutableWatcher::readEvents);
}

ExecutableWatcher::~ExecutableWatcher() {
    // The notifier goes first, since it must not go on monitoring a descriptor that is already
    // closed.
    notifier_.reset();
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

void ExecutableWatcher::readEvents() {
    const std::string name = executable_.filename().string();
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool ours = false;
    for (;;) {
        const ssize_t length = ::read(descriptor_, buffer.data(), buffer.size());
        // The descriptor is non-blocking, so a drained queue gives -1 here instead of hanging the
        // event loop.
        if (length <= 0)
            break;
        for (ssize_t at = 0; at < length;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* eventName = buffer.data() + at + sizeof event;
            // The executable itself, or a file beside it that belongs to it (its signature).
            if (event.len > 0 && std::strncmp(eventName, name.c_str(), name.size()) == 0 &&
                (eventName[name.size()] == '\0' || eventName[name.size()] == '.'))
                ours = true;
            // `len` counts the name's padding too, so this lands on the next event.
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    // Restarting pushes the check back: with a settle of 2 s, events at 0 s and 1.5 s lead to one
    // check at 3.5 s.
    if (ours && !reported_)
        quiet_.start(); // from now, again
}

void ExecutableWatcher::settled() {
    struct stat now {};
    if (reported_ || ::stat(executable_.c_str(), &now) != 0)
        return;
    // Inode numbers are unique only within one device, so both are compared.
    const bool another = now.st_dev != device_ || now.st_ino != inode_;
    // A file not yet executable goes unreported, but a later chmod raises IN_ATTRIB and brings
    // another check.
    if (another && S_ISREG(now.st_mode) && (now.st_mode & S_IXUSR)) {
        reported_ = true;
        emit replaced();
    }
}

} // namespace vorlanti
