#pragma once

#include "base/platform.h"
#include "call_failure.h"
#include "check/keeper.h"
#include "check_cycle.h"
#include "clock.h"
#include "desktop.h"
#include "diagnostics.h"
#include "makers.h"
#include "models/login_item.h"
#include "models/notes.h"
#include "models/standing.h"
#include "models/status_menu.h"
#include "models/words.h"
#include "service/server.h"
#include "tasks.h"
#include "wire/url.h"

#include <QCoro/QCoroTask>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlanti {

// The application: it owns all application state, decides what the user is told, how sign-in goes and what a
// sign-out drops; its check cycle decides when checks run and keeps their results. Everything here runs on
// the Qt main thread; tasks leave it only while they wait for the service, the Keeper or the keychain. It
// reaches the desktop only through the seams it is given, which must outlive it.
class HelperApp : private CheckCycle::Host {
public:
    // The seams.
    struct Desktop {
        StatusItem& statusItem;
        LinkWindow& linkWindow;
        Notifications& notifications;
        Pages& pages;
        RunningApps& runningApps;
        Machine& machine;
        Keychains& keychains;
        PushService& push;
        Updater& updater;
        Wake& wake;
        Clock& clock;
        Settings& settings;
        LoginPlace& loginPlace;
        Makers& makers;
        Network& network;
    };
    // What the build fixes.
    struct Identity {
        // The application's identifier: the keychain's service name and the launch agent's label.
        std::string identifier;
        // The user's home folder, where the launch agent lives.
        std::filesystem::path home;
        // The service's address, the default of the "server" and "website" settings.
        std::string serviceAddress;
        // The desktop whose words the texts use.
        Platform platform = thisPlatform();
    };

    HelperApp(Desktop desktop, Identity identity);
    // Cancels every task, so that none touches the application again.
    ~HelperApp() override;
    HelperApp(const HelperApp&) = delete;
    HelperApp& operator=(const HelperApp&) = delete;

    // The start-up sequence.
    void launch();
    // The application was opened again while it runs.
    void reopen();
    // The application is ending: every task stops, and the work they have on the pool is asked to stop
    // where it is. Nothing starts after it.
    void quitting();
    // The computer woke from sleep.
    void woke();

    // Starts (or restarts) a sign-in; returns at once.
    void signIn();
    // Makes the Keeper for a credential and starts the first check.
    void signedIn(const std::string& credential);

    // Draws the current standing and brings the link window forward.
    void showLink();

    // Hands the push token to the service for the current Keeper, in a task of its own.
    void sendPushToken();
    void pushRegistered(std::vector<std::uint8_t> token);
    void pushRegistrationFailed(const std::string& description);
    void pushReceived();

    // The menu command "Start at Login".
    void toggleLogin();
    // The self-update framework has an update ready; it is installed now, or after the running check.
    void updateReady(std::function<void()> installNow);

    // The menu as it is to open now.
    StatusMenu menu();
    // The user chose a menu item.
    void choose(const StatusMenu::Item& item);

    // Every assignment goes through here: an equal standing changes nothing, a different one is drawn at once
    // when the link window is visible.
    void setStanding(Standing standing) override;

    const Standing& standing() const override { return standing_; }
    const std::optional<Server>& server() const override { return server_; }
    const std::optional<Url>& website() const { return website_; }
    const std::shared_ptr<Keeper>& keeper() const override { return keeper_; }
    // When checks run, and what the last one found.
    CheckCycle& cycle() { return cycle_; }
    const CheckCycle& cycle() const { return cycle_; }
    const std::optional<std::string>& loginNote() const { return loginNote_; }
    const std::optional<std::string>& keychainNote() const { return keychainNote_; }
    const std::optional<std::string>& pushNote() const { return pushNote_; }
    const std::optional<std::string>& settingsNote() const { return settingsNote_; }
    // The words of this platform's texts.
    const Words& words() const { return words_; }
    const std::optional<std::vector<std::uint8_t>>& pushToken() const { return pushToken_; }
    bool pushTokenTaken() const { return pushTokenTaken_; }
    bool updates() const { return updates_ != nullptr; }
    // The way of starting at login of this run, chosen on first use.
    LoginItem& login();

    // The keychain note while the store cannot be read.
    std::string keychainUnreadNote() const { return Notes::credentialUnread(words_); }
    bool keychainUnread() const { return keychainUnread_; }

private:
    // Reads an address setting; an address that is not an absolute http or https URL counts as unset, and
    // the settings note says so.
    Url address(const std::string& key);
    // Wraps a callback that a seam may keep beyond the application's life: it calls `work` with whatever
    // arguments it gets while the application lives, and afterwards does nothing (answering with a
    // default-made result where one is wanted).
    template <class Work>
    auto whileAlive(Work work) {
        return [alive = std::weak_ptr<bool>(alive_), work = std::move(work)](auto&&... arguments) mutable {
            using Result = decltype(work(std::forward<decltype(arguments)>(arguments)...));
            const std::shared_ptr<bool> living = alive.lock();
            if constexpr (std::is_void_v<Result>) {
                if (living) {
                    work(std::forward<decltype(arguments)>(arguments)...);
                }
            } else {
                return living ? work(std::forward<decltype(arguments)>(arguments)...) : Result();
            }
        };
    }
    void act(const LinkScreen::Action& action);
    // The menu should be worked out again.
    void changed() override;
    // The status item's menu (or the window standing in for it) came into view, or left it.
    void opened(bool open);
    // While the menu is in view, redraws it when its words would go out of date: its relative time of the
    // last check. Nothing is timed while it is out of view.
    void redrawLater();
    // A check was asked for while signed out: the keychain is read again when it could not be.
    void noKeeper() override { readKeychainAgain(); }
    // A check reached the service: a push token it has not taken yet is sent again.
    void reached() override;

    // Reads the credential: signs in with it, starts a sign-in without one, and only leaves a note when the
    // store cannot be read.
    QCoro::Task<> readCredential(CancelToken token);
    // Reads the keychain again when the last read could not, and no read or sign-in is under way.
    void readKeychainAgain();
    QCoro::Task<> signInTask(std::string hardwareId, CancelToken token);
    QCoro::Task<> pushTask(std::vector<std::uint8_t> token, std::shared_ptr<Keeper> keeper);
    // The service said the credential of `keeper` is no longer good.
    void signOut(const std::shared_ptr<Keeper>& keeper, const Refusal& refusal) override;

    Desktop desktop_;
    Identity identity_;
    const Words& words_;

    std::optional<Server> server_;
    std::optional<Url> website_;
    std::shared_ptr<Keychain> keychain_;
    Standing standing_;
    std::shared_ptr<Keeper> keeper_;
    std::optional<std::string> loginNote_;
    std::optional<std::string> keychainNote_;
    // The last keychain read found the store locked or absent, and no sign-in has started since.
    bool keychainUnread_ = false;
    bool readingKeychain_ = false;
    std::optional<std::string> pushNote_;
    std::optional<std::string> settingsNote_;
    Diagnostics diagnostics_;
    CheckCycle cycle_;
    std::optional<std::vector<std::uint8_t>> pushToken_;
    bool pushTokenTaken_ = false;
    // The running sign-in (or, at launch, the credential read that may lead to one).
    CancelToken signingIn_;
    Updater* updates_ = nullptr;
    // The system's login item, or macOS's launch agent where the system offers none; made when first asked.
    std::unique_ptr<LoginItem> login_;
    bool systemLogin_ = false;

    // Whether the menu is in view, and when it is redrawn next for that.
    bool open_ = false;
    std::optional<Clock::Time> redrawAt_;
    Timer redraw_;

    // Cancelled when the application goes, ending every task.
    CancelToken life_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vorlanti
