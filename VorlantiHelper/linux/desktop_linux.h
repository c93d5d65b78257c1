#pragma once

// The Linux implementations of the application's desktop seams, each a thin layer over one stand-in.

#include "desktop.h"
#include "linux/link_window_linux.h"
#include "linux/notifications_linux.h"
#include "linux/tray_icon_linux.h"
#include "linux/wake_linux.h"

#include <QSettings>
#include <filesystem>
#include <map>
#include <memory>

namespace vorlanti {

class TrayStatusItem : public StatusItem {
public:
    void show(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen) override;
    void refresh() override;
    TrayIcon* tray() const { return tray_.get(); }

private:
    std::unique_ptr<TrayIcon> tray_;
};

class WidgetLinkWindow : public LinkWindow {
public:
    void draw(const LinkScreen& screen) override { window_.draw(screen); }
    void show() override { window_.present(); }
    void close() override { window_.close(); }
    bool visible() const override { return window_.isVisible(); }
    void setAct(std::function<void(const LinkScreen::Action&)> act) override { window_.act = std::move(act); }
    LinkWindowWidget& widget() { return window_; }

private:
    LinkWindowWidget window_;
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

// There is no push service on Linux yet: registration fails at once with that reason, and plug-ins arrive
// with the 5-minute checks.
class NoPushService : public PushService {
public:
    void registerForRemoteNotifications(Events events) override;
    static constexpr const char* reason = "there is no push service on Linux";
};

// The package manager updates the helper on Linux.
class NoUpdater : public Updater {
public:
    bool start(std::function<void(std::function<void()>)>) override { return false; }
    void checkForUpdates() override {}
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
class AutostartLoginPlace : public LoginPlace {
public:
    AutostartLoginPlace(std::string appId, std::filesystem::path executable);
    std::unique_ptr<LoginItem> systemItem() override;
    bool openLoginSettings() override { return false; }

private:
    std::string appId_;
    std::filesystem::path executable_;
};

} // namespace vorlanti
