#include "linux/tray_icon_linux.h"

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QMenu>
#include <QSystemTrayIcon>

namespace vorlanti {

namespace {

constexpr auto watcherName = "org.kde.StatusNotifierWatcher";

} // namespace

TrayIcon::TrayIcon(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
                   QIcon icon, QDBusConnection bus, QObject* parent)
    : QObject(parent), build_(std::move(menu)), chosen_(std::move(chosen)), image_(std::move(icon)),
      menu_(std::make_unique<QMenu>()), bus_(bus) {
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayIcon::refresh);
    refresh();

    watcher_ = new QDBusServiceWatcher(
        watcherName, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayIcon::watcherAppeared);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TrayIcon::watcherGone);
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(watcherName))
        watcherAppeared();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::watcherAppeared() {
    // A new watcher knows nothing of an icon registered with an earlier one.
    icon_.reset();
    if (!decided_) {
        QDBusInterface watcher(watcherName, "/StatusNotifierWatcher", watcherName, bus_);
        exported_ = watcher.property("IsStatusNotifierHostRegistered").toBool();
        decided_ = true;
        refresh();
    }
    icon_ = std::make_unique<QSystemTrayIcon>(image_);
    icon_->setToolTip("Vorlanti");
    icon_->setContextMenu(menu_.get());
    icon_->show();
}

void TrayIcon::watcherGone() {
    icon_.reset();
}

QString TrayIcon::menuText(const std::string& title, bool exported) {
    QString text = QString::fromStdString(title);
    text.replace('&', "&&");
    if (exported)
        text.replace('_', "__");
    text.replace('\t', ' ');
    return text;
}

void TrayIcon::refresh() {
    const StatusMenu model = build_();
    menu_->clear();
    for (const StatusMenu::Item& item : model.items) {
        if (item.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(menuText(item.title, exported_));
        if (item.on) {
            action->setCheckable(true);
            action->setChecked(*item.on);
        }
        if (!item.key.empty())
            action->setShortcut(QKeySequence("Ctrl+" + QString::fromStdString(item.key).toUpper()));
        if (!item.action) {
            action->setEnabled(false);
            continue;
        }
        // Queued: what the item does may redraw this menu, which deletes the action that is still reporting.
        connect(
            action, &QAction::triggered, this, [this, item] { chosen_(item); }, Qt::QueuedConnection);
    }
}

} // namespace vorlanti
