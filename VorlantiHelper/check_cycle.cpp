#include "check_cycle.h"

#include "base/uuid.h"
#include "models/music_programs.h"
#include "models/notes.h"
#include "models/status_menu.h"

#include <QMetaObject>
#include <exception>
#include <utility>
#include <vector>

namespace vorlanti {

namespace {

using namespace std::chrono_literals;

constexpr auto checkPeriod = 300s;
constexpr auto routineSpacing = 60s;
// The install line changes at most four times a second: enough to see it move, never a burden to draw.
constexpr std::chrono::milliseconds progressSpacing = 250ms;

std::string couldNotCheck(const std::string& description) {
    return "Could not check with Vorlanti (" + description + "). Trying again in 5 minutes.";
}

} // namespace

CheckCycle::CheckCycle(Host& host, Desktop desktop, const Words& words, Diagnostics& diagnostics)
    : host_(host), desktop_(desktop), words_(words), diagnostics_(diagnostics),
      gentle_(std::make_shared<GentleInstalls>(desktop.runningApps)),
      progressWay_(std::make_shared<ProgressWay>()) {
    progressWay_->cycle = this;
}

CheckCycle::~CheckCycle() {
    life_.cancel();
    // Work still winding down on the pool reports no further.
    std::lock_guard lock(progressWay_->mutex);
    progressWay_->cycle = nullptr;
}

void CheckCycle::stop() {
    life_.cancel();
    gentle_->end(); // writes waiting their turn go at once, so the work ends promptly
}

void CheckCycle::start() {
    // The timer is dropped with the cycle, so its call never outlives it.
    timer_ = desktop_.clock.every(checkPeriod, [this] { check(false); });
}

void CheckCycle::restart() {
    lastStarted_.reset();
}

void CheckCycle::check(bool now) {
    const std::shared_ptr<Keeper> keeper = host_.keeper();
    if (life_.cancelled()) {
        return; // the application is ending
    }
    if (!keeper) {
        host_.noKeeper();
        return;
    }
    if (running_) {
        if (now) {
            followUp_ = true;
        }
        return;
    }
    // A clock set back counts as too soon as well.
    if (!now && lastStarted_ && desktop_.clock.now() - *lastStarted_ < routineSpacing) {
        return;
    }
    running_ = true;
    lastStarted_ = desktop_.clock.now();
    diagnostics_.checkStarted(now);
    spawn(run(keeper));
}

void CheckCycle::afterRunning(std::function<void()> work) {
    afterRunning_ = std::move(work);
}

QCoro::Task<> CheckCycle::run(std::shared_ptr<Keeper> keeper) {
    const CancelToken token = life_;
    {
        std::lock_guard lock(reports_.mutex);
        reports_.taking = true;
    }
    try {
        co_await steps(keeper, token);
    } catch (...) {
        // Whatever went wrong, the way out below must run, or no check would ever start again.
    }
    if (token.cancelled()) {
        co_return; // the cycle is gone
    }
    installsOver();
    ended();
}

QCoro::Task<> CheckCycle::steps(std::shared_ptr<Keeper> keeper, CancelToken token) {
    const Server server = *host_.server();
    const std::string credential = keeper->credential();
    std::exception_ptr failure;

    const auto* account = std::get_if<Standing::SignedIn>(&host_.standing().value);
    if (account && !account->computer) {
        std::optional<ThisComputer> computer;
        try {
            auto read = [server, credential](std::stop_token stop) {
                return server.computer(credential, stop);
            };
            computer = co_await onPool(token, std::move(read));
        } catch (...) {
            failure = std::current_exception();
        }
        if (computer) {
            if (keeper == host_.keeper()) {
                host_.setStanding(Standing::signedIn(std::move(computer)));
            }
        } else if (const CallFailure failed = CallFailure::of(failure);
                   const auto* status = failed.status()) {
            // The details are read again at the next check; the check itself still runs.
            if (keeper == host_.keeper()) {
                accountStatus_ = status->code;
            }
        } else {
            this->failed(keeper, failed);
            co_return;
        }
    }

    std::optional<Outcome> outcome;
    try {
        // Read as the system last told it: no call to wait for.
        std::optional<std::uint64_t> deferAbove;
        if (deferOnMetered_ && desktop_.network.metered()) {
            deferAbove = meteredLimit;
        }
        auto work = [keeper, way = progressWay_, gentle = gentle_, deferAbove](std::stop_token stop) {
            InstallContext context{.stop = std::move(stop), .pace = gentle->pace(), .deferAbove = deferAbove};
            // Pacing lasts as long as this check's install.
            const std::unique_ptr<GentleInstalls, void (*)(GentleInstalls*)> ending(
                gentle.get(), [](GentleInstalls* installs) { installs->end(); });
            context.progress = [way](const InstallProgress& progress) {
                std::lock_guard lock(way->mutex);
                if (way->cycle) {
                    way->cycle->installProgress(progress);
                }
            };
            return keeper->check(context);
        };
        outcome = co_await onInstallPool(token, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!outcome) {
        failed(keeper, CallFailure::of(failure));
        co_return;
    }

    lastChecked_ = desktop_.clock.now();
    waiting_ = outcome->deferred;
    host_.reached();
    held_ = keeper->held();
    diagnostics_.checked(*outcome, held_);
    setProblem(problemOf(*outcome));
    // Listing the running programs costs more than the rest of a quiet check: it is only done when there is
    // a notice to clear or to word.
    const bool noticeWork = notice_ || !outcome->changed.empty() || !outcome->withdrawn.empty();
    std::vector<std::string> open;
    if (noticeWork) {
        RunningApps& running = desktop_.runningApps;
        auto list = [&running](std::stop_token) { return running.list(); };
        open = MusicPrograms::open(co_await onPool(token, std::move(list)));
    }
    if (open.empty()) {
        notice_.reset();
    }
    if (std::optional<std::string> text = MusicPrograms::notice(outcome->changed, open)) {
        notify(*text);
    }
    if (std::optional<std::string> text =
            MusicPrograms::withdrawnNotice(outcome->withdrawn, outcome->changed, open, words_)) {
        notify(*text);
    }
    // The Keeper names each such build once, so this is not repeated at every check.
    for (const std::string& name : outcome->unavailable) {
        notify(Notes::unavailable(words_, name));
    }
}

void CheckCycle::failed(const std::shared_ptr<Keeper>& keeper, const CallFailure& failure) {
    if (failure.cancelled()) {
        throw Cancelled();
    }
    if (const Refusal* refusal = failure.signedOut()) {
        host_.signOut(keeper, *refusal);
    } else {
        setProblem(couldNotCheck(failure.description));
    }
}

void CheckCycle::setProblem(std::optional<std::string> problem) {
    const bool news = problem && problem != problem_;
    problem_ = std::move(problem);
    if (news) {
        desktop_.statusItem.attention();
    }
}

void CheckCycle::ended() {
    running_ = false;
    if (afterRunning_) {
        std::function<void()> work = std::move(afterRunning_);
        afterRunning_ = nullptr;
        work();
    }
    if (followUp_) {
        followUp_ = false;
        check(true);
    }
    host_.changed();
}

void CheckCycle::notify(const std::string& text) {
    notice_ = text;
    desktop_.notifications.post(newUuid(), "Vorlanti", text);
    host_.changed();
}

void CheckCycle::installProgress(const InstallProgress& reported) {
    InstallProgress progress = reported;
    progress.gentlyFor = gentle_->look();
    std::string line = installingLine(progress);
    std::lock_guard lock(reports_.mutex);
    if (!reports_.taking) {
        return;
    }
    if (reports_.current != progress.pluginName) {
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
            &mainThread_, [this] { takeProgress(); }, Qt::QueuedConnection);
    }
}

void CheckCycle::takeProgress() {
    std::optional<InstallProgress> latest;
    std::string line;
    {
        std::lock_guard lock(reports_.mutex);
        if (!reports_.taking) {
            return;
        }
        const Clock::Time now = desktop_.clock.now();
        // A clock set back does not hold the line up.
        if (installingShown_ && now >= *installingShown_ && now - *installingShown_ < progressSpacing) {
            const auto rest =
                std::chrono::ceil<std::chrono::milliseconds>(progressSpacing - (now - *installingShown_));
            pace_ = desktop_.clock.after(rest, [this] { takeProgress(); });
            return;
        }
        reports_.handingOver = false;
        latest = reports_.latest;
        line = reports_.latestLine;
    }
    if (!latest || line == installingLine_) {
        return;
    }
    installing_ = std::move(latest);
    installingLine_ = std::move(line);
    installingShown_ = desktop_.clock.now();
    host_.changed();
}

void CheckCycle::installsOver() {
    {
        std::lock_guard lock(reports_.mutex);
        reports_.taking = false;
        if (reports_.current) {
            diagnostics_.installEnded(reports_.latestLine);
        }
        reports_.current.reset();
        reports_.latest.reset();
        reports_.latestLine.clear();
        reports_.handingOver = false;
    }
    pace_.cancel();
    installing_.reset();
    installingLine_.clear();
    installingShown_.reset();
}

std::optional<std::string> CheckCycle::problemOf(const Outcome& outcome) {
    std::string reasons;
    for (std::size_t i = 0; i < outcome.reasons.size(); ++i) {
        reasons += (i == 0 ? "" : "; ") + outcome.reasons[i];
    }
    if (!outcome.failed.empty()) {
        return "Could not install everything: " + reasons + ". Trying again in 5 minutes.";
    }
    if (!reasons.empty()) {
        return "Every plugin is installed, but " + reasons + ".";
    }
    return std::nullopt;
}

} // namespace vorlanti
