#pragma once

// The Linux implementations of the application's desktop seams, each a thin layer over one stand-in.

#include "desktop.h"
#include "linux/link_window_linux.h"
#include "linux/notifications_linux.h"
#include "linux/status_item_linux.h"
#include "linux/wake_linux.h"

#include <QSettings>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace vorlanti {

// The link window. While there is no tray to show the icon, it stands in for the icon as the status window:
// it shows the status menu's content instead of the link screen and follows it as the menu would.
class WidgetLinkWindow : public LinkWindow {
public:
    void draw(const LinkScreen& screen) override;
    void show() override;
    void close() override { window_.close(); }
    bool visible() const override { return window_.isVisible(); }
    void setAct(std::function<void(const LinkScreen::Action&)> act) override { window_.act = std::move(act); }
    LinkWindowWidget& widget() { return window_; }
    // The next `show` activates the window with this launch's token (see LinkWindowWidget::present).
    void activateWith(QString token) { token_ = std::move(token); }

    // Makes the window the status window, drawn from `menu`, or (with no menu) the link window again.
    void standIn(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen);
    bool standingIn() const { return static_cast<bool>(menu_); }
    // Draws the status window again when it is one.
    void refresh();

private:
    LinkWindowWidget window_;
    std::optional<LinkScreen> screen_;
    std::function<StatusMenu()> menu_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    StatusMenu drawn_;
    QString token_;
};

// The icon in the tray and its menu. With no tray a few seconds after start, or once the tray goes away, the
// link window becomes the status window and comes forward, so the user is never left without status and
// commands; when a tray appears, the icon takes over again.
class TrayStatusItem : public StatusItem {
public:
    explicit TrayStatusItem(WidgetLinkWindow& window,
                            std::chrono::milliseconds grace = std::chrono::seconds(3))
        : window_(window), grace_(grace) {}
    void show(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
              std::function<void(bool)> open) override;
    void refresh() override;
    void attention() override;
    TrayIcon* tray() const { return tray_.get(); }

private:
    // Follows the tray: the window stands in while there is none (after the grace at start).
    void follow(bool available);
    // Tells whether the menu or the status window is in view, when that changed.
    void tellInView();

    WidgetLinkWindow& window_;
    std::chrono::milliseconds grace_;
    std::function<StatusMenu()> menu_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    std::function<void(bool)> open_;
    bool windowInView_ = false;
    bool told_ = false;
    std::unique_ptr<TrayIcon> tray_;
    std::unique_ptr<QTimer> waiting_;
};

class BusNotifications : public Notifications {
public:
    // Permission is the notification server's business on Linux; nothing to ask.
    void requestAuthorization() override {}
    // The identifier is not needed: every notice goes out as a new notification.
    void post(const std::string& identifier, const std::string& title, const std::string& body) override;

private:
    DesktopNotifications notifications_;
};

class BrowserPages : public Pages {
public:
    void open(const Url& page) override;
};

// The user's processes as a proc folder lists them: normally /proc; a test gives a folder that holds only the
// processes it started (links to their /proc entries), so that the machine's own programs stay out of it.
class ProcRunningApps : public RunningApps {
public:
    explicit ProcRunningApps(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
    std::vector<RunningApp> list() override;

private:
    std::filesystem::path proc_;
};

class HostMachine : public Machine {
public:
    std::optional<std::string> hardwareId() override;
    std::optional<std::string> name() override;
};

class SecretKeychains : public Keychains {
public:
    std::shared_ptr<Keychain> keychain(const std::string& account, const std::string& service) override;
};

// There is no push service on Linux: the registration never answers, so nothing is known of push and no
// note speaks of it. Plug-ins arrive with the 5-minute checks.
class NoPushService : public PushService {
public:
    void registerForRemoteNotifications(Events) override {}
};

class LogindWakeObserver : public Wake {
public:
    void observe(std::function<void()> woke) override;

private:
    std::unique_ptr<LogindWake> wake_;
};

// The settings file $XDG_CONFIG_HOME/Vorlanti/Helper.conf (QSettings; INI text on Linux).
class FileSettings : public Settings {
public:
    FileSettings();
    void registerDefaults(const std::map<std::string, std::string>& defaults) override;
    std::optional<std::string> text(const std::string& key) const override;
    bool flag(const std::string& key) const override;
    void setFlag(const std::string& key, bool value) override;

private:
    mutable QSettings settings_;
    std::map<std::string, std::string> defaults_;
};

// Start at login through the XDG autostart entry of this executable; Linux has no settings pane to open.
// `changed` hears when the entry was changed from outside (the menu shows the state last read).
class AutostartLoginPlace : public LoginPlace {
public:
    AutostartLoginPlace(std::string appId, std::filesystem::path executable, std::function<void()> changed);
    std::unique_ptr<LoginItem> systemItem() override;
    bool openLoginSettings() override { return false; }

private:
    std::string appId_;
    std::filesystem::path executable_;
    std::function<void()> changed_;
};

} // namespace vorlanti
