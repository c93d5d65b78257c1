#pragma once

#include "models/status_menu.h"

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;

namespace vorlanti {

// The status item: a tray icon (a StatusNotifierItem) with the menu drawn from `StatusMenu`. Qt decides once
// per process whether the desktop has a StatusNotifierItem host, so the icon is made only when
// org.kde.StatusNotifierWatcher is on the session bus, and made again if the watcher comes back. Until then
// the helper runs without an icon; a second launch still shows the link window.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    // `menu` works the menu out from the application's state; `chosen` gets the item the user picked.
    TrayIcon(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
             QIcon icon, QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~TrayIcon() override;

    // Draws the menu again from the current state; called whenever the state changes. It is also drawn each
    // time it is about to open.
    void refresh();

    // The icon, once a watcher has been seen; for tests.
    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }

    // A title as a menu shows it exactly: '&' would otherwise mark a mnemonic and a tab start a shortcut
    // text. A menu exported over D-Bus also needs '_' doubled, since hosts read a single one as a mnemonic
    // and Qt passes it on as it is.
    static QString menuText(const std::string& title, bool exported);

private:
    void watcherAppeared();
    void watcherGone();

    std::function<StatusMenu()> build_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    QIcon image_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QDBusServiceWatcher* watcher_;
    QDBusConnection bus_;
    // Whether the menu goes to the desktop over D-Bus. Qt decides that once per process, when the first icon
    // is made, from whether the watcher reports a host; this asks the same at the same moment.
    bool exported_ = false;
    bool decided_ = false;
};

} // namespace vorlanti
