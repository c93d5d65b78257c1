#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sys/types.h>

namespace vorlanti {

// Tells when another build of this program has taken the place of the running one: the package manager
// unpacks the new executable beside the old one and renames it over it, so the folder is watched (inotify),
// not the file, whose watch would end with the old inode. A file at the path that is no longer the one this
// process started from is another build. The report waits until the folder has been quiet for `settle`,
// because the package manager renames the executable and the files beside it (its signature) one after the
// other. It is reported once.
class ExecutableWatcher : public QObject {
    Q_OBJECT
public:
    // `executable` is the path this process was started from, as it is now (the running build).
    explicit ExecutableWatcher(std::filesystem::path executable,
                               std::chrono::milliseconds settle = std::chrono::seconds(2),
                               QObject* parent = nullptr);
    ~ExecutableWatcher() override;

    // False when the folder cannot be watched (then nothing is ever reported).
    bool watching() const { return notifier_ != nullptr; }

signals:
    void replaced();

private:
    void readEvents();
    void settled();

    std::filesystem::path executable_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int descriptor_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer quiet_;
    bool reported_ = false;
};

} // namespace vorlanti
