/*
 * Passes install reports from pool threads to the main thread through one locked record. report
 * writes the newest progress there and queues takeOver, which copies it out, paces it and calls
 * changed_. While one handover is pending, later reports only overwrite the record, so the newest
 * line is the one shown. Reports count only between open and close.
 */
#include "progress_relay.h"

#include "models/status_menu.h"

#include <QMetaObject>
#include <utility>

namespace vorlanti {

namespace {

using namespace std::chrono_literals;

// The install line changes at most four times a second: enough to see it move, never a burden to draw.
constexpr std::chrono::milliseconds progressSpacing = 250ms;

} // namespace

ProgressRelay::ProgressRelay(Clock& clock, Diagnostics& diagnostics, std::function<void()> changed)
    : clock_(clock), diagnostics_(diagnostics), changed_(std::move(changed)), way_(std::make_shared<Way>()) {
    way_->relay = this;
}

ProgressRelay::~ProgressRelay() {
    // Waits for a report already running under this lock; later ones find no relay. The members a
    // report uses are destroyed only after this body.
    std::lock_guard lock(way_->mutex);
    way_->relay = nullptr;
}

std::function<void(const InstallProgress&)> ProgressRelay::reporter() const {
    return [way = way_](const InstallProgress& progress) {
        std::lock_guard lock(way->mutex);
        if (way->relay) {
            way->relay->report(progress);
        }
    };
}

void ProgressRelay::open() {
    std::lock_guard lock(reports_.mutex);
    reports_.taking = true;
}

void ProgressRelay::report(const InstallProgress& progress) {
    std::string line = installingLine(progress);
    std::lock_guard lock(reports_.mutex);
    if (!reports_.taking) {
        return;
    }
    if (reports_.current != progress.pluginName) {
        // latestLine still holds the last line of the plug-in before, since it is replaced only
        // further down.
        if (reports_.current) {
            diagnostics_.installEnded(reports_.latestLine);
        }
        diagnostics_.installStarted(line);
        reports_.current = progress.pluginName;
    }
    // Most reports (a few more kilobytes) read as the last one did: they wake nobody.
    const bool news = line != reports_.latestLine;
    reports_.latest = progress;
    reports_.latestLine = std::move(line);
    if (news && !reports_.handingOver) {
        reports_.handingOver = true;
        QMetaObject::invokeMethod(
            &mainThread_, [this] { takeOver(); }, Qt::QueuedConnection);
    }
}

void ProgressRelay::takeOver() {
    std::optional<InstallProgress> latest;
    std::string line;
    {
        std::lock_guard lock(reports_.mutex);
        if (!reports_.taking) {
            return;
        }
        const Clock::Time now = clock_.now();
        // A clock set back does not hold the line up.
        if (installingShown_ && now >= *installingShown_ && now - *installingShown_ < progressSpacing) {
            // With a line shown at 1000 ms and a handover at 1100 ms, the rest is 150 ms.
            // handingOver stays true meanwhile, so reports queue no second handover.
            const auto rest =
                std::chrono::ceil<std::chrono::milliseconds>(progressSpacing - (now - *installingShown_));
            pace_ = clock_.after(rest, [this] { takeOver(); });
            return;
        }
        // Cleared under the same lock as the copy, so a report arriving afterwards queues its own
        // handover and is not lost.
        reports_.handingOver = false;
        latest = reports_.latest;
        line = reports_.latestLine;
    }
    if (!latest || line == installingLine_) {
        return;
    }
    installing_ = std::move(latest);
    installingLine_ = std::move(line);
    installingShown_ = clock_.now();
    changed_();
}

void ProgressRelay::close() {
    {
        std::lock_guard lock(reports_.mutex);
        reports_.taking = false;
        if (reports_.current) {
            diagnostics_.installEnded(reports_.latestLine);
        }
        reports_.current.reset();
        reports_.latest.reset();
        reports_.latestLine.clear();
        // A handover still queued finds taking false and returns without clearing this; left true,
        // it would keep the next check's reports from queuing one.
        reports_.handingOver = false;
    }
    pace_.cancel();
    installing_.reset();
    installingLine_.clear();
    installingShown_.reset();
}

} // namespace vorlanti
