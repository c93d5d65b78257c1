#pragma once

#include "base/install_context.h"
#include "clock.h"
#include "diagnostics.h"

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorlanti {

// Carries an install's progress from the pool threads that do the work to the menu on the main thread: the
// reports arrive on any thread, a handover to the main thread is queued only when the line would read
// differently, and the line the menu shows changes at most four times a second. It tells the diagnostics
// when an install starts and ends.
//
// It may touch: the clock (for the pace), the diagnostics, and `changed`, which it calls on the main thread
// when the line to show changed. Nothing else of the application.
class ProgressRelay {
public:
    ProgressRelay(Clock& clock, Diagnostics& diagnostics, std::function<void()> changed);
    // Work still winding down on the pool reports no further.
    ~ProgressRelay();
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;

    // A check starts: reports count from now on.
    void open();
    // The check is over, and with it any install: its line goes, and later reports count for nothing.
    void close();

    // How far the running check's install has come. Called on the pool thread that does the work.
    void report(const InstallProgress& progress);
    // A progress callback for the work on the pool that reaches this relay while it lives, and does nothing
    // once it is gone.
    std::function<void(const InstallProgress&)> reporter() const;

    // How far the plug-in being installed has come, as the menu shows it; none while no install runs.
    const std::optional<InstallProgress>& installing() const { return installing_; }

private:
    // Takes the latest report over from the pool, at most four times a second and only when its line reads
    // differently.
    void takeOver();

    Clock& clock_;
    Diagnostics& diagnostics_;
    std::function<void()> changed_;

    // What the reports, which come from pool threads, share with the main thread.
    struct Reports {
        std::mutex mutex;
        // Reports count only while a check runs.
        bool taking = false;
        std::optional<InstallProgress> latest;
        std::string latestLine;
        // The plug-in whose install the diagnostics told of last.
        std::optional<std::string> current;
        // A handover to the main thread is on its way, or waits for its turn; further reports only update
        // `latest` meanwhile.
        bool handingOver = false;
    };
    Reports reports_;
    std::optional<InstallProgress> installing_;
    std::string installingLine_;
    std::optional<Clock::Time> installingShown_;
    Timer pace_;
    // Where the handovers arrive: it lives on the main thread, and one still queued when it goes is dropped.
    QObject mainThread_;
    // The way from the pool's work back to `report`, cut when the relay goes.
    struct Way {
        std::mutex mutex;
        ProgressRelay* relay = nullptr;
    };
    std::shared_ptr<Way> way_;
};

} // namespace vorlanti
