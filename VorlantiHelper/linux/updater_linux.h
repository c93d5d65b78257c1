#pragma once

#include "desktop.h"
#include "tasks.h"

#include <QDBusConnection>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace vorlanti {

// Tells when another build of this program has taken the place of the running one: the package manager
// unpacks the new executable beside the old one and renames it over it, so the folder is watched (inotify),
// not the file, whose watch would end with the old inode. A file at the path that is no longer the one this
// process started from is another build. The report waits until the folder has been quiet for `settle`,
// because the package manager renames the executable and the files beside it (its signature) one after the
// other. An executable that is gone once the folder is quiet, and still gone `returnWithin` later, was
// removed (its package uninstalled) rather than replaced. Either is reported once.
class ExecutableWatcher : public QObject {
    Q_OBJECT
public:
    // `executable` is the path this process was started from, as it is now (the running build).
    explicit ExecutableWatcher(std::filesystem::path executable,
                               std::chrono::milliseconds settle = std::chrono::seconds(2),
                               std::chrono::milliseconds returnWithin = std::chrono::seconds(5),
                               QObject* parent = nullptr);
    ~ExecutableWatcher() override;

    // False when the folder cannot be watched (then nothing is ever reported).
    bool watching() const { return notifier_ != nullptr; }

signals:
    void replaced();
    void removed();

private:
    void readEvents();
    void settled();
    void stillGone();

    std::filesystem::path executable_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int descriptor_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer quiet_;
    // Runs while the executable is gone, to see whether it comes back.
    QTimer gone_;
    bool reported_ = false;
};

// Updates on Linux come as packages. A helper that runs from the installed package watches its executable:
// when the package manager (apt, unattended-upgrades, a software centre) has put a new build in its place,
// that is an update ready, and `restart` starts the new build; when it has removed the executable (the
// package purged), the application is told so, and ends. The user can also ask for an update:
// PackageKit on the system bus refreshes the package lists and updates the helper's package, the desktop's
// own authorisation agent asking for the rights. A helper not run from the package (a build tree) is never
// updated by itself.
//
// Every call to PackageKit is asynchronous: a PackageKit that never answers holds up nothing, and the command
// is only offered once PackageKit has answered.
class PackageUpdater : public Updater {
public:
    struct Setup {
        // The executable this process runs, at the path it was started from.
        std::filesystem::path executable;
        // It is the installed package's executable.
        bool packaged = false;
        // The name of the package to update.
        QString package = "vorlanti-helper";
        // Starts the new build in this process's place; on return the restart did not happen.
        std::function<void()> restart;
        // The bus PackageKit is on.
        QDBusConnection bus = QDBusConnection::systemBus();
        // How long the executable's folder must be quiet before a new build counts as complete.
        std::chrono::milliseconds settle = std::chrono::seconds(2);
        // How long an executable that is gone may take to come back before it counts as removed.
        std::chrono::milliseconds returnWithin = std::chrono::seconds(5);
        // How long a transaction may take after it has started: a download of the package included.
        std::chrono::milliseconds patience = std::chrono::hours(1);
    };
    explicit PackageUpdater(Setup setup);
    ~PackageUpdater() override;

    bool start(Events events) override;
    bool offered() const override { return offered_; }
    bool busy() const override { return busy_; }
    std::optional<UpdateResult> result() const override { return result_; }
    void checkForUpdates() override;

    // What a PackageKit transaction came to.
    struct Ran {
        // Why the call that started it failed (a D-Bus error name), if it did.
        QString callError;
        bool finished = false;
        unsigned exit = 0;
        std::optional<unsigned> error;
        QString details;
        QStringList packages;
    };

private:
    enum class Role { refresh, listUpdates, update };
    QCoro::Task<> probe(CancelToken token);
    QCoro::Task<> update(CancelToken token);
    QCoro::Task<Ran> transaction(Role role, QStringList packages, CancelToken token);
    void finish(UpdateResult result);

    Setup setup_;
    Events events_;
    std::unique_ptr<ExecutableWatcher> watcher_;
    bool offered_ = false;
    bool busy_ = false;
    std::optional<UpdateResult> result_;
    CancelToken life_;
};

} // namespace vorlanti
