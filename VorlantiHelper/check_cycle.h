#pragma once

#include "account_host.h"
#include "base/install_context.h"
#include "call_failure.h"
#include "check/keeper.h"
#include "clock.h"
#include "desktop.h"
#include "diagnostics.h"
#include "install/installer.h"
#include "install/outcome.h"
#include "models/standing.h"
#include "models/words.h"
#include "gentle_installs.h"
#include "progress_relay.h"
#include "service/server.h"
#include "tasks.h"

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {

// The check cycle: when checks run (every 300 seconds, after a wake, on a push, and a follow-up asked for
// while one runs), running one through the Keeper, and what its results show: the time of the last check, the
// count of held plug-ins, the check's problem for the menu, and the notices of changed plug-ins. At most one
// check runs at a time. Everything here runs on the Qt main thread; a check leaves it only while the Keeper
// works.
class CheckCycle {
public:
    // What a check needs of the application around it. The host outlives the cycle.
    class Host : public AccountHost {
    public:
        virtual const Standing& standing() const = 0;
        virtual void setStanding(Standing standing) = 0;
        // A check was asked for without a Keeper.
        virtual void noKeeper() = 0;
        // A check got through to the service.
        virtual void reached() = 0;
    };
    // The seams a check reaches.
    struct Desktop {
        StatusItem& statusItem;
        Notifications& notifications;
        RunningApps& runningApps;
        Clock& clock;
        Network& network;
    };

    CheckCycle(Host& host, Desktop desktop, const Words& words, Diagnostics& diagnostics);
    // Ends the running check's task: it touches nothing afterwards.
    ~CheckCycle();
    CheckCycle(const CheckCycle&) = delete;
    CheckCycle& operator=(const CheckCycle&) = delete;

    // Starts the routine checks, one every 300 seconds.
    void start();
    // Settles what a change cut short left in the plug-in folders (Installer::settle), on the pool, as every
    // check also does before its first request. For the process's start, signed in or not.
    void settleAtStart(Installer installer);
    // Asks for a check: `now` for one at once (a remote notification, a follow-up), otherwise a routine one
    // that is dropped while a check runs or within 60 seconds of the last start.
    void check(bool now);
    // A new Keeper: its first check is not held back by the last one's start.
    void restart();

    // Whether a check is running. `afterRunning` runs `work` once the running check has ended, before any
    // follow-up check starts; a later call replaces work held back earlier.
    bool running() const { return running_; }
    void afterRunning(std::function<void()> work);
    bool holding() const { return static_cast<bool>(afterRunning_); }
    // Whether a check asked for while one runs starts when that one ends.
    bool followUp() const { return followUp_; }

    // Shows a text as a notification and keeps it for the menu.
    void notify(const std::string& text);

    // The results, as the menu shows them.
    std::optional<Clock::Time> lastChecked() const { return lastChecked_; }
    std::optional<Clock::Time> lastStarted() const { return lastStarted_; }
    std::int64_t held() const { return held_; }
    const std::optional<std::string>& problem() const { return problem_; }
    const std::optional<std::string>& notice() const { return notice_; }
    // What the last settling could not settle. A note of its own: only a settling replaces it, never a
    // check's result.
    const std::optional<std::string>& unsettled() const { return unsettled_; }
    // The HTTP status of the last failed read of this computer's details.
    std::optional<int> accountStatus() const { return accountStatus_; }
    // How far the plug-in being installed has come, as the menu shows it; none while no install runs.
    const std::optional<InstallProgress>& installing() const { return progress_.installing(); }
    // Where the running check's install reports its progress.
    ProgressRelay& progress() { return progress_; }
    // Pacing while a music program is open.
    GentleInstalls& gentle() { return *gentle_; }
    // A download of more than this many bytes waits for an unmetered connection.
    static constexpr std::uint64_t meteredLimit = 50'000'000;
    // Whether large downloads wait on a metered connection (they do unless the settings say otherwise).
    void setDeferOnMetered(bool defer) { deferOnMetered_ = defer; }
    // The plug-ins the last check left waiting for an unmetered connection.
    const std::vector<Outcome::Deferred>& waiting() const { return waiting_; }

    // The menu note after a successful check, from its outcome.
    static std::optional<std::string> problemOf(const Outcome& outcome);

    // Asks the running check to stop where it is, for the application's end: its work on the pool ends
    // promptly, and what it was placing is undone. Its task touches nothing afterwards, and no check starts
    // after it.
    void stop();

private:
    QCoro::Task<> run(std::shared_ptr<Keeper> keeper);
    QCoro::Task<> steps(std::shared_ptr<Keeper> keeper, CancelToken token);
    QCoro::Task<> settling(Installer installer);
    // Keeps what a settling left for the menu; a new problem asks for the user's attention.
    void setUnsettled(const std::vector<std::string>& reasons);
    // A check's call failed: sign out, or keep the problem for the menu.
    void failed(const std::shared_ptr<Keeper>& keeper, const CallFailure& failure);
    // Keeps the check's problem for the menu; a new one asks for the user's attention.
    void setProblem(std::optional<std::string> problem);
    void ended();

    Host& host_;
    Desktop desktop_;
    const Words& words_;
    Diagnostics& diagnostics_;

    bool running_ = false;
    bool followUp_ = false;
    std::function<void()> afterRunning_;
    std::optional<Clock::Time> lastStarted_;
    std::optional<Clock::Time> lastChecked_;
    std::int64_t held_ = 0;
    std::optional<std::string> problem_;
    std::optional<std::string> notice_;
    std::optional<int> accountStatus_;
    std::optional<std::string> unsettled_;
    Timer timer_;
    // Held on the pool by whatever touches the plug-in folders (a settling, a check's work), so that the
    // settling at the start never meets a check's apply.
    std::shared_ptr<std::mutex> folders_ = std::make_shared<std::mutex>();

    ProgressRelay progress_;
    bool deferOnMetered_ = true;
    std::vector<Outcome::Deferred> waiting_;
    // Shared with the work on the pool, which may outlive the cycle by moments.
    std::shared_ptr<GentleInstalls> gentle_;
    // Cancelled when the cycle goes, ending the running check's task. A stop of the running check alone (its
    // Keeper's work gets the request through onPool) would hang beside it.
    CancelToken life_;
};

} // namespace vorlanti
