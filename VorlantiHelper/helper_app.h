#pragma once

#include "base/platform.h"
#include "call_failure.h"
#include "check/keeper.h"
#include "check_cycle.h"
#include "clock.h"
#include "desktop.h"
#include "diagnostics.h"
#include "makers.h"
#include "menu_redraw.h"
#include "models/login_item.h"
#include "models/notes.h"
#include "models/standing.h"
#include "models/status_menu.h"
#include "models/words.h"
#include "push_registration.h"
#include "service/server.h"
#include "sign_in.h"
#include "start_at_login.h"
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

// The application: it composes its parts and owns the state they share (the service, the standing, the
// Keeper), and decides what the user is told and what a sign-out drops. Its parts: the sign-in with the
// keychain (`SignIn`), the push registration (`PushRegistration`), start at login (`StartAtLogin`), the
// menu's redraw (`MenuRedraw`), and the check cycle (`CheckCycle`), which decides when checks run and keeps
// their results. Everything here runs on the Qt main thread; tasks leave it only while they wait for the
// service, the Keeper or the keychain. It reaches the desktop only through the seams it is given, which must
// outlive it.
class HelperApp : private CheckCycle::Host, private SignIn::Host {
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
    void signedIn(const std::string& credential) override;

    // Draws the current standing and brings the link window forward.
    void showLink() override;

    // A remote notification arrived: it asks for a check at once.
    void pushReceived();

    // The menu command "Start at Login".
    void toggleLogin();
    // The self-update framework has an update ready; it is installed now, or after the running check.
    void updateReady(std::function<void()> installNow);
    // The application's executable was removed (its package uninstalled): the application ends, its running
    // check stopped where it is and what it was placing taken back, as at Quit.
    void executableRemoved();
    // Whether the application ends because its executable is gone: the work it stopped is then let finish
    // its taking back, since no later start of this build will settle what it leaves.
    bool removed() const { return removed_; }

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
    const std::optional<std::string>& loginNote() const { return login_.note(); }
    const std::optional<std::string>& keychainNote() const { return signIn_.note(); }
    const std::optional<std::string>& pushNote() const { return push_.note(); }
    const std::optional<std::string>& settingsNote() const { return settingsNote_; }
    // The words of this platform's texts.
    const Words& words() const { return words_; }
    const std::optional<std::vector<std::uint8_t>>& pushToken() const { return push_.token(); }
    bool pushTokenTaken() const { return push_.taken(); }
    bool updates() const { return updates_ != nullptr; }
    // The way of starting at login of this run, chosen on first use.
    LoginItem& login() { return login_.item(); }

    // The keychain note while the store cannot be read.
    std::string keychainUnreadNote() const { return signIn_.unreadNote(); }
    bool keychainUnread() const { return signIn_.unread(); }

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
    // A check was asked for while signed out: the keychain is read again when it could not be.
    void noKeeper() override { signIn_.readAgain(); }
    // A check reached the service: a push token it has not taken yet is sent again.
    void reached() override { push_.reached(); }
    // The service said the credential of `keeper` is no longer good.
    void signOut(const std::shared_ptr<Keeper>& keeper, const Refusal& refusal) override;

    Desktop desktop_;
    Identity identity_;
    const Words& words_;

    std::optional<Server> server_;
    std::optional<Url> website_;
    Standing standing_;
    std::shared_ptr<Keeper> keeper_;
    std::optional<std::string> settingsNote_;
    Diagnostics diagnostics_;
    CheckCycle cycle_;
    SignIn signIn_;
    PushRegistration push_;
    StartAtLogin login_;
    MenuRedraw redraw_;
    Updater* updates_ = nullptr;
    bool removed_ = false;

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vorlanti
