#include "linux/updater_linux.h"

#include "diagnostics.h"
#include "packagekit_interface.h"
#include "packagekit_transaction_interface.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlanti {

namespace {

const QString service = QStringLiteral("org.freedesktop.PackageKit");
const QString daemonPath = QStringLiteral("/org/freedesktop/PackageKit");
// PackageKit's bit fields hold 1 << value: the filter "none" and the transaction flag "only trusted" are 1.
constexpr quint64 filterNone = quint64(1) << 1;
constexpr quint64 onlyTrusted = quint64(1) << 1;
constexpr unsigned exitSuccess = 1;
constexpr unsigned errorNotAuthorized = 48;

// Ends the wait for a transaction: it finished, went away, or PackageKit left the bus.
class Ending : public QObject {
    Q_OBJECT
signals:
    void ended();
};

bool refusal(const QString& errorName) {
    return errorName.contains("Refused") || errorName.contains("NotAuthorized") ||
           errorName == "org.freedesktop.DBus.Error.AccessDenied";
}

// What failed, in the words of a person rather than a package manager, from one of PackageKit's error codes
// (its PkErrorEnum; those below are the ones its apt back end gives for each case).
std::string failureOf(unsigned code) {
    switch (code) {
    case 5:  // gpg-failure
    case 30: // bad-gpg-signature
    case 31: // missing-gpg-signature
    case 50: // cannot-install-repo-unsigned
    case 51: // cannot-update-repo-unsigned
        return "its repository's signature could not be checked";
    case 2:  // no-network
    case 10: // package-download-failed
    case 37: // repo-not-available
    case 43: // no-more-mirrors-to-try
    case 64: // cannot-fetch-sources
        return "its repository could not be reached";
    case 26: // cannot-get-lock
    case 67: // lock-required
        return "another program is installing software; try again once it is done";
    case 46: // no-space-on-device
        return "there is not enough free disk space";
    default:
        return "the package manager could not install it";
    }
}

// What the user is told of a transaction that did not end well, in one short clause; nothing when it did.
// PackageKit's own text (apt's whole standard error, often) goes to the diagnostics only.
std::optional<UpdateResult> trouble(const PackageUpdater::Ran& ran) {
    if (!ran.callError.isEmpty() || ran.error) {
        const QString what = ran.error ? QString("PackageKit error %1").arg(*ran.error) : ran.callError;
        qCInfo(appLog).noquote() << "update failed (" + what + "): " + ran.details;
    }
    if (!ran.callError.isEmpty()) {
        if (refusal(ran.callError))
            return UpdateResult{UpdateResult::Kind::refused, {}};
        return UpdateResult{UpdateResult::Kind::failed, "PackageKit could not be asked"};
    }
    if (ran.error == errorNotAuthorized)
        return UpdateResult{UpdateResult::Kind::refused, {}};
    if (ran.error)
        return UpdateResult{UpdateResult::Kind::failed, failureOf(*ran.error)};
    if (!ran.finished)
        return UpdateResult{UpdateResult::Kind::failed, "PackageKit stopped answering"};
    if (ran.exit != exitSuccess)
        return UpdateResult{UpdateResult::Kind::failed, "PackageKit ended it unfinished"};
    return std::nullopt;
}

} // namespace

PackageUpdater::PackageUpdater(Setup setup) : setup_(std::move(setup)) {}

PackageUpdater::~PackageUpdater() {
    life_.cancel();
}

bool PackageUpdater::start(Events events) {
    if (!setup_.packaged)
        return false;
    events_ = std::move(events);
    watcher_ = std::make_unique<ExecutableWatcher>(setup_.executable, setup_.settle, setup_.returnWithin);
    QObject::connect(watcher_.get(), &ExecutableWatcher::replaced, [this] {
        if (events_.ready && setup_.restart)
            events_.ready(setup_.restart);
    });
    QObject::connect(watcher_.get(), &ExecutableWatcher::removed, [this] {
        if (events_.removed)
            events_.removed();
    });
    spawn(probe(life_));
    return true;
}

QCoro::Task<> PackageUpdater::probe(CancelToken token) {
    // Asking for a property starts PackageKit when the bus starts it on demand; an answer of any kind from
    // its name means it is there.
    QDBusMessage get =
        QDBusMessage::createMethodCall(service, daemonPath, "org.freedesktop.DBus.Properties", "Get");
    get << service << QStringLiteral("VersionMajor");
    QDBusPendingCall asking = setup_.bus.asyncCall(get);
    const QDBusMessage answer = co_await asking;
    token.check();
    if (answer.type() != QDBusMessage::ReplyMessage)
        co_return;
    offered_ = true;
    if (events_.changed)
        events_.changed();
}

void PackageUpdater::checkForUpdates() {
    if (!offered_ || busy_)
        return;
    busy_ = true;
    result_.reset();
    if (events_.changed)
        events_.changed();
    spawn(update(life_), [this, token = life_](std::exception_ptr) {
        if (!token.cancelled())
            finish({UpdateResult::Kind::failed, "something unexpected went wrong"});
    });
}

void PackageUpdater::finish(UpdateResult result) {
    busy_ = false;
    result_ = std::move(result);
    if (events_.changed)
        events_.changed();
}

QCoro::Task<> PackageUpdater::update(CancelToken token) {
    // The lists first, or the newest build is not known.
    const Ran refreshed = co_await transaction(Role::refresh, {}, token);
    token.check();
    if (std::optional<UpdateResult> problem = trouble(refreshed)) {
        finish(*problem);
        co_return;
    }
    const Ran listed = co_await transaction(Role::listUpdates, {}, token);
    token.check();
    if (std::optional<UpdateResult> problem = trouble(listed)) {
        finish(*problem);
        co_return;
    }
    // A package id is "name;version;arch;data": only the helper's own package is updated.
    QStringList ours;
    for (const QString& id : listed.packages) {
        if (id.section(';', 0, 0) == setup_.package)
            ours << id;
    }
    if (ours.isEmpty()) {
        finish({UpdateResult::Kind::upToDate, {}});
        co_return;
    }
    const Ran updated = co_await transaction(Role::update, ours, token);
    token.check();
    // Once the package is in place, the executable watcher restarts the helper.
    finish(trouble(updated).value_or(UpdateResult{UpdateResult::Kind::updated, {}}));
}

QCoro::Task<PackageUpdater::Ran> PackageUpdater::transaction(Role role, QStringList packages,
                                                             CancelToken token) {
    Ran ran;
    PackageKitProxy daemon(service, daemonPath, setup_.bus);
    QDBusPendingCall creating = daemon.CreateTransaction();
    const QDBusMessage created = co_await creating;
    token.check();
    if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty()) {
        ran.callError = created.errorName().isEmpty() ? "no answer" : created.errorName();
        ran.details = created.errorMessage();
        co_return ran;
    }
    const QString path = qvariant_cast<QDBusObjectPath>(created.arguments().constFirst()).path();

    // Signals are taken only from PackageKit's own name.
    PackageKitTransactionProxy transaction(service, path, setup_.bus);
    Ending ending;
    QObject::connect(&transaction, &PackageKitTransactionProxy::Package, &ending,
                     [&ran](uint, const QString& id, const QString&) { ran.packages << id; });
    QObject::connect(&transaction, &PackageKitTransactionProxy::ErrorCode, &ending,
                     [&ran](uint code, const QString& details) {
                         ran.error = code;
                         ran.details = details;
                     });
    QObject::connect(&transaction, &PackageKitTransactionProxy::Finished, &ending,
                     [&ran, &ending](uint exit, uint) {
                         ran.finished = true;
                         ran.exit = exit;
                         emit ending.ended();
                     });
    QObject::connect(&transaction, &PackageKitTransactionProxy::Destroy, &ending, &Ending::ended);
    QDBusServiceWatcher gone(service, setup_.bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, &ending, &Ending::ended);

    // The user may be asked for rights by the desktop's authorisation agent.
    QDBusPendingCall hinting = transaction.SetHints({QStringLiteral("interactive=true")});
    co_await hinting;
    token.check();

    QDBusPendingCall starting = role == Role::refresh ? transaction.RefreshCache(false)
                                : role == Role::listUpdates
                                    ? transaction.GetUpdates(filterNone)
                                    : transaction.UpdatePackages(onlyTrusted, packages);
    const QDBusMessage started = co_await starting;
    token.check();
    if (started.type() != QDBusMessage::ReplyMessage) {
        ran.callError = started.errorName().isEmpty() ? "no answer" : started.errorName();
        ran.details = started.errorMessage();
        co_return ran;
    }
    if (!ran.finished) {
        auto end = qCoro(&ending, &Ending::ended, setup_.patience);
        co_await end;
        token.check();
    }
    co_return ran;
}

ExecutableWatcher::ExecutableWatcher(std::filesystem::path executable, std::chrono::milliseconds settle,
                                     std::chrono::milliseconds returnWithin, QObject* parent)
    : QObject(parent), executable_(std::move(executable)) {
    quiet_.setSingleShot(true);
    quiet_.setInterval(settle);
    connect(&quiet_, &QTimer::timeout, this, &ExecutableWatcher::settled);
    gone_.setSingleShot(true);
    gone_.setInterval(returnWithin);
    connect(&gone_, &QTimer::timeout, this, &ExecutableWatcher::stillGone);

    struct stat running {};
    if (::stat(executable_.c_str(), &running) != 0)
        return;
    device_ = running.st_dev;
    inode_ = running.st_ino;
    descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor_ < 0)
        return;
    // A rename onto the name, a new file made under it, or a file under it written in place; or the name
    // deleted or renamed away.
    const std::string folder = executable_.parent_path().string();
    if (::inotify_add_watch(descriptor_, folder.c_str(),
                            IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                IN_MOVED_FROM) < 0) {
        ::close(descriptor_);
        descriptor_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(descriptor_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ExecutableWatcher::readEvents);
}

ExecutableWatcher::~ExecutableWatcher() {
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
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    if (ours && !reported_)
        quiet_.start(); // from now, again
}

void ExecutableWatcher::settled() {
    struct stat now {};
    if (reported_)
        return;
    if (::stat(executable_.c_str(), &now) != 0) {
        if (errno == ENOENT && !gone_.isActive())
            gone_.start();
        return;
    }
    gone_.stop();
    const bool another = now.st_dev != device_ || now.st_ino != inode_;
    if (another && S_ISREG(now.st_mode) && (now.st_mode & S_IXUSR)) {
        reported_ = true;
        emit replaced();
    }
}

void ExecutableWatcher::stillGone() {
    struct stat now {};
    if (reported_)
        return;
    if (::stat(executable_.c_str(), &now) == 0) {
        settled(); // it came back: a new build, or the same one put back
        return;
    }
    if (errno == ENOENT) {
        reported_ = true;
        emit removed();
    }
}

} // namespace vorlanti

#include "updater_linux.moc"
