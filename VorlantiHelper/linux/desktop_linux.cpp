#include "linux/desktop_linux.h"

#include "linux/login_place_linux.h"
#include "linux/keychain_linux.h"
#include "linux/machine_linux.h"
#include "linux/running_apps_linux.h"

#include <QDesktopServices>
#include <QIcon>
#include <QUrl>
#include <unistd.h>
#include <utility>

namespace vorlanti {

void WidgetLinkWindow::draw(const LinkScreen& screen) {
    screen_ = screen;
    if (!standingIn())
        window_.draw(screen);
}

void WidgetLinkWindow::show() {
    if (standingIn()) {
        drawn_ = menu_();
        window_.drawStatus(drawn_, chosen_);
    }
    window_.present(std::exchange(token_, {}));
}

void WidgetLinkWindow::standIn(std::function<StatusMenu()> menu,
                               std::function<void(const StatusMenu::Item&)> chosen) {
    menu_ = std::move(menu);
    chosen_ = std::move(chosen);
    if (standingIn()) {
        drawn_ = menu_();
        window_.drawStatus(drawn_, chosen_);
    } else if (screen_) {
        window_.draw(*screen_);
    }
}

void WidgetLinkWindow::refresh() {
    // A hidden status window is drawn afresh when it is shown; a visible one only when what it shows changed.
    if (!standingIn() || !visible())
        return;
    StatusMenu menu = menu_();
    if (menu == drawn_)
        return;
    drawn_ = menu;
    window_.drawStatus(menu, chosen_);
}

void TrayStatusItem::show(std::function<StatusMenu()> menu,
                          std::function<void(const StatusMenu::Item&)> chosen,
                          std::function<void(bool)> open) {
    menu_ = menu;
    chosen_ = chosen;
    open_ = std::move(open);
    tray_ = std::make_unique<TrayIcon>(std::move(menu), std::move(chosen), QIcon(":/vorlanti-helper.svg"));
    // The tray goes with this item, and with it the connections that reach this item.
    windowInView_ = window_.visible();
    QObject::connect(&window_.widget(), &LinkWindowWidget::inView, tray_.get(), [this](bool shown) {
        windowInView_ = shown;
        tellInView();
    });
    QObject::connect(tray_.get(), &TrayIcon::openChanged, tray_.get(), [this] { tellInView(); });
    QObject::connect(tray_.get(), &TrayIcon::availableChanged, tray_.get(), [this](bool available) {
        // Before the grace is over, a tray that comes and goes is no reason to show anything.
        if (!waiting_)
            follow(available);
    });
    if (!tray_->available()) {
        // A desktop's tray may come up a moment after the programs it starts.
        waiting_ = std::make_unique<QTimer>();
        waiting_->setSingleShot(true);
        QObject::connect(waiting_.get(), &QTimer::timeout, [this] {
            waiting_.release()->deleteLater();
            follow(tray_->available());
        });
        waiting_->start(grace_);
    }
}

void TrayStatusItem::follow(bool available) {
    if (available) {
        window_.standIn({}, {});
        tellInView();
        return;
    }
    window_.standIn(menu_, chosen_);
    window_.show();
    tellInView();
}

void TrayStatusItem::tellInView() {
    // The link window shows nothing that ages; only the window standing in for the menu counts.
    const bool inView = (tray_ && tray_->open()) || (window_.standingIn() && windowInView_);
    if (inView == told_ || !open_)
        return;
    told_ = inView;
    open_(inView);
}

void TrayStatusItem::refresh() {
    if (tray_)
        tray_->refresh();
    window_.refresh();
}

void TrayStatusItem::attention() {
    if (window_.standingIn())
        window_.show();
}

void BusNotifications::post(const std::string&, const std::string& title, const std::string& body) {
    // The title is always "Vorlanti", which the notifier sends as the summary.
    Q_UNUSED(title);
    notifications_.notify(QString::fromStdString(body));
}

void BrowserPages::open(const Url& page) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(page.absoluteString())));
}

std::vector<RunningApp> ProcRunningApps::list() {
    return runningApplications(proc_, ::getuid());
}

std::optional<std::string> HostMachine::hardwareId() {
    return Host::hardwareId();
}

std::optional<std::string> HostMachine::name() {
    return Host::name();
}

std::shared_ptr<Keychain> SecretKeychains::keychain(const std::string& account, const std::string& service) {
    return std::make_shared<SecretKeychain>(QString::fromStdString(service), QString::fromStdString(account));
}

void LogindWakeObserver::observe(std::function<void()> woke) {
    wake_ = std::make_unique<LogindWake>();
    QObject::connect(wake_.get(), &LogindWake::woke, wake_.get(), std::move(woke));
}

FileSettings::FileSettings()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, "Vorlanti", "Helper") {}

void FileSettings::registerDefaults(const std::map<std::string, std::string>& defaults) {
    defaults_ = defaults;
}

std::optional<std::string> FileSettings::text(const std::string& key) const {
    const QString name = QString::fromStdString(key);
    if (settings_.contains(name))
        return settings_.value(name).toString().toStdString();
    if (auto found = defaults_.find(key); found != defaults_.end())
        return found->second;
    return std::nullopt;
}

bool FileSettings::flag(const std::string& key) const {
    return settings_.value(QString::fromStdString(key), false).toBool();
}

void FileSettings::setFlag(const std::string& key, bool value) {
    settings_.setValue(QString::fromStdString(key), value);
    settings_.sync();
}

AutostartLoginPlace::AutostartLoginPlace(std::string appId, std::filesystem::path executable,
                                         std::function<void()> changed)
    : appId_(std::move(appId)), executable_(std::move(executable)), changed_(std::move(changed)) {}

std::unique_ptr<LoginItem> AutostartLoginPlace::systemItem() {
    return std::make_unique<WatchedAutostart>(XdgAutostart(XdgAutostart::configHome(), appId_, executable_),
                                              changed_);
}

} // namespace vorlanti
