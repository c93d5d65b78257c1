#include "check_cycle.h"

#include "base/uuid.h"
#include "models/music_programs.h"
#include "models/notes.h"
#include "models/status_menu.h"

#include <exception>
#include <utility>
#include <vector>

namespace vorlanti {

namespace {

using namespace std::chrono_literals;

constexpr auto checkPeriod = 300s;
constexpr auto routineSpacing = 60s;

std::string couldNotCheck(const std::string& description) {
    return "Could not check with Vorlanti (" + description + "). Trying again in 5 minutes.";
}

} // namespace

CheckCycle::CheckCycle(Host& host, Desktop desktop, const Words& words, Diagnostics& diagnostics)
    : host_(host), desktop_(desktop), words_(words), diagnostics_(diagnostics),
      progress_(desktop.clock, diagnostics, [this] { host_.changed(); }),
      gentle_(std::make_shared<GentleInstalls>(desktop.runningApps)) {}

CheckCycle::~CheckCycle() {
    life_.cancel();
    gentle_->close();
}

void CheckCycle::stop() {
    life_.cancel();
    gentle_->close(); // writes waiting their turn go at once, so the work ends promptly
}

void CheckCycle::start() {
    // The timer is dropped with the cycle, so its call never outlives it.
    timer_ = desktop_.clock.every(checkPeriod, [this] { check(false); });
}

void CheckCycle::settleAtStart(Installer installer) {
    spawn(settling(std::move(installer)));
}

QCoro::Task<> CheckCycle::settling(Installer installer) {
    const CancelToken token = life_;
    auto settle = [installer = std::move(installer), folders = folders_](std::stop_token) {
        std::lock_guard lock(*folders);
        return installer.settle();
    };
    setUnsettled(co_await onInstallPool(token, std::move(settle)));
}

void CheckCycle::setUnsettled(const std::vector<std::string>& reasons) {
    std::optional<std::string> note;
    if (!reasons.empty()) {
        note = Notes::unsettled(reasons);
    }
    if (note == unsettled_) {
        return;
    }
    const bool news = note.has_value();
    unsettled_ = std::move(note);
    if (news) {
        desktop_.statusItem.attention();
    }
    host_.changed();
}

void CheckCycle::restart() {
    // Starts nothing itself; it only lets the next routine check through without the 60 s spacing.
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
            // However many requests arrive during a check, they come to one further check, started
            // by ended.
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
    // There is one slot: a second call replaces work still waiting. With no check running, the
    // work waits for the end of the next one.
    afterRunning_ = std::move(work);
}

QCoro::Task<> CheckCycle::run(std::shared_ptr<Keeper> keeper) {
    const CancelToken token = life_;
    progress_.open();
    try {
        co_await steps(keeper, token);
    } catch (...) {
        // Whatever went wrong, the way out below must run, or no check would ever start again.
    }
    if (token.cancelled()) {
        co_return; // the cycle is gone
    }
    progress_.close();
    ended();
}

QCoro::Task<> CheckCycle::steps(std::shared_ptr<Keeper> keeper, CancelToken token) {
    const Server server = *host_.server();
    const std::string credential = keeper->credential();
    std::exception_ptr failure;

    // Settled first, whatever the service then answers, or does not.
    auto settle = [keeper, folders = folders_](std::stop_token) {
        std::lock_guard lock(*folders);
        return keeper->settle();
    };
    setUnsettled(co_await onInstallPool(token, std::move(settle)));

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
        auto work = [keeper, reporter = progress_.reporter(), folders = folders_, gentle = gentle_,
                     deferAbove](std::stop_token stop) {
            std::lock_guard lock(*folders);
            // Each report says whether the install goes gently for an open music program.
            auto told = [reporter, gentle](const InstallProgress& progress) {
                InstallProgress gently = progress;
                gently.gentlyFor = gentle->look();
                reporter(gently);
            };
            InstallContext context{
                .stop = std::move(stop), .progress = told, .pace = gentle->pace(), .deferAbove = deferAbove};
            // Pacing lasts as long as this check's install.
            const std::unique_ptr<GentleInstalls, void (*)(GentleInstalls*)> ending(
                gentle.get(), [](GentleInstalls* installs) { installs->end(); });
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
    // Only a changed text calls for attention, so the same failure at every check does so once.
    // After a check without a problem, the same text counts as new again.
    const bool news = problem && problem != problem_;
    problem_ = std::move(problem);
    if (news) {
        desktop_.statusItem.attention();
    }
}

void CheckCycle::ended() {
    // Must come first, or a check started by the work or the follow-up below would be turned away
    // as already running.
    running_ = false;
    if (afterRunning_) {
        // Moved out before the call, so the work may itself hand afterRunning something new
        // without it being lost.
        std::function<void()> work = std::move(afterRunning_);
        afterRunning_ = nullptr;
        work();
    }
    if (followUp_) {
        followUp_ = false;
        // If the work above already started a check, this call only sets followUp_ again, and the
        // request is met when that check ends.
        check(true);
    }
    host_.changed();
}

void CheckCycle::notify(const std::string& text) {
    notice_ = text;
    desktop_.notifications.post(newUuid(), "Vorlanti", text);
    host_.changed();
}

// Reasons "a" and "b" read "a; b". Whether failed is empty picks the sentence: reasons alone still
// mean that every plugin is installed.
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
