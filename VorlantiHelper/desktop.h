#pragma once

#include "models/link_screen.h"
#include "models/login_item.h"
#include "models/running_app.h"
#include "models/status_menu.h"
#include "wire/url.h"

#include <QCoro/QCoroTask>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The places where the application reaches the desktop. HelperApp knows only these interfaces; each platform
// puts its own implementation behind them, and tests put fakes. Every call is made on the main thread (but
// RunningApps::list), and every callback must arrive there.
namespace vorlanti {

// The icon in the menu bar (a tray icon elsewhere) and its menu.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Puts the icon up, described as "Vorlanti". `menu` works out the menu afresh; the item asks it each time
    // the menu is about to open, and `chosen` hears which item the user picked. `open` hears true when the
    // menu (or whatever stands in for it) comes into view and false when it leaves it: while it is in view,
    // `refresh` also redraws what is showing.
    virtual void show(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
                      std::function<void(bool)> open) = 0;
    // The state behind the menu changed: where a menu is kept ready ahead of opening, rebuild it.
    virtual void refresh() = 0;
    // Something the user must see happened (signed out, a new problem with the checks). An icon's menu shows
    // it the next time it opens; where there is no icon, whatever stands in for it comes forward.
    virtual void attention() = 0;
};

// The small window that shows the link screen. Closing it hides it; it can be shown again any number of
// times.
class LinkWindow {
public:
    virtual ~LinkWindow() = default;
    // Replaces the whole content with this screen.
    virtual void draw(const LinkScreen& screen) = 0;
    // Centres the window and brings it and the application to the front, as the key window.
    virtual void show() = 0;
    virtual void close() = 0;
    virtual bool visible() const = 0;
    // What a button press does: called with the pressed button's action.
    virtual void setAct(std::function<void(const LinkScreen::Action&)> act) = 0;
};

// System notifications.
class Notifications {
public:
    virtual ~Notifications() = default;
    // Asks the user to allow alerts; the answer is not needed.
    virtual void requestAuthorization() = 0;
    // Shows one notification at once. A new identifier never replaces an earlier notification.
    virtual void post(const std::string& identifier, const std::string& title, const std::string& body) = 0;
};

// Opens web pages in the default browser; whether that worked is not reported.
class Pages {
public:
    virtual ~Pages() = default;
    virtual void open(const Url& page) = 0;
};

// The applications running now. Listing them reads the system's process table, so `list` is called on the
// thread pool, never on the main thread.
class RunningApps {
public:
    virtual ~RunningApps() = default;
    virtual std::vector<RunningApp> list() = 0;
};

// The computer's network connection.
class Network {
public:
    virtual ~Network() = default;
    // Whether the system says the connection is metered (charged by the byte, or capped), as it last heard;
    // answers at once, without asking anyone.
    virtual bool metered() = 0;
};

// What the service needs to know of this computer.
class Machine {
public:
    virtual ~Machine() = default;
    // A stable identifier of the machine, or nothing when the system gives none.
    virtual std::optional<std::string> hardwareId() = 0;
    // The computer's name as the user knows it, or nothing.
    virtual std::optional<std::string> name() = 0;
};

// What reading the keychain found: the credential, no item, or a store that could not be read (locked,
// refused or absent), which says nothing about whether it keeps a credential.
struct KeychainRead {
    std::optional<std::string> credential;
    bool unreadable = false;

    static KeychainRead found(std::string credential) { return {std::move(credential), false}; }
    static KeychainRead none() { return {}; }
    static KeychainRead cannotRead() { return {std::nullopt, true}; }
    bool operator==(const KeychainRead&) const = default;
};

// The credential of one service address. Operations take effect in the order they are called, so that the
// deletion at a sign-out can never land after the saving of a newer credential.
class Keychain {
public:
    virtual ~Keychain() = default;
    // The stored credential, no item, or a store that cannot be read.
    virtual QCoro::Task<KeychainRead> read() = 0;
    // Replaces the stored credential (delete, then add); whether the store kept it.
    virtual QCoro::Task<bool> save(std::string credential) = 0;
    // Deletes the stored credential; the result is not looked at.
    virtual QCoro::Task<> remove() = 0;
};

// Makes the credential store of one service address: `account` is the address's text, `service` the
// application's identifier.
class Keychains {
public:
    virtual ~Keychains() = default;
    virtual std::shared_ptr<Keychain> keychain(const std::string& account, const std::string& service) = 0;
};

// Remote notifications from a push service.
class PushService {
public:
    virtual ~PushService() = default;
    struct Events {
        // The registration succeeded with this device token.
        std::function<void(std::vector<std::uint8_t>)> registered;
        // The registration failed; the text describes why.
        std::function<void(std::string)> failed;
        // A remote notification arrived; its payload is not needed.
        std::function<void()> received;
    };
    // Registers once for this run; the answer, and every later notification, arrive through `events`.
    virtual void registerForRemoteNotifications(Events events) = 0;
};

// Updates of the application itself.
class Updater {
public:
    virtual ~Updater() = default;
    struct Events {
        // Another build of the application is ready, with the action that starts it at once; the application
        // always agrees, though it may hold the action back for a while.
        std::function<void(std::function<void()> installNow)> ready;
        // What `offered`, `busy` or `result` answer has changed.
        std::function<void()> changed;
        // The application's executable was removed, not replaced (its package uninstalled): the application
        // is to end once what it is doing is finished or taken back.
        std::function<void()> removed;
    };
    // Starts the updater when this build is set up for updates; false when it is not, and then nothing else
    // here is called.
    virtual bool start(Events events) = 0;
    // The user can ask for an update now.
    virtual bool offered() const = 0;
    // An update the user asked for is under way.
    virtual bool busy() const = 0;
    // How the last update the user asked for ended, if one did.
    virtual std::optional<UpdateResult> result() const = 0;
    // The user asked to look for an update (and install it). Not called while one is under way.
    virtual void checkForUpdates() = 0;
};

// The computer waking from sleep.
class Wake {
public:
    virtual ~Wake() = default;
    virtual void observe(std::function<void()> woke) = 0;
};

// Settings of the application that the user may change outside it; registered defaults stand for values the
// user has not written.
class Settings {
public:
    virtual ~Settings() = default;
    virtual void registerDefaults(const std::map<std::string, std::string>& defaults) = 0;
    virtual std::optional<std::string> text(const std::string& key) const = 0;
    // False when absent.
    virtual bool flag(const std::string& key) const = 0;
    virtual void setFlag(const std::string& key, bool value) = 0;
};

// Start at login, beyond the launch agent that HelperApp itself keeps for macOS before 13.
class LoginPlace {
public:
    virtual ~LoginPlace() = default;
    // The way of starting at login that this system offers, or nothing on a macOS before 13, where the launch
    // agent is the way. Every other system offers one. Asked once.
    virtual std::unique_ptr<LoginItem> systemItem() = 0;
    // Opens the system's own settings for start at login, where the user can change what the application
    // could not; false when the system has no such place.
    virtual bool openLoginSettings() = 0;
};

} // namespace vorlanti
