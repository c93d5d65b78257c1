#pragma once

#include "desktop.h"
#include "linux/link_window_linux.h"
#include "models/status_menu.h"

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vorlanti {

class TrayPresence;

// A tray icon with the menu drawn from `StatusMenu`. The icon exists exactly while a tray is there to show it
// (`TrayPresence`). Qt decides once per process, when the first icon is made, which of the two kinds of tray
// it talks to, so nothing here asks Qt about a tray before one is seen. Without a tray the helper runs
// without an icon, and `availableChanged` lets the window stand in for it.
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

    // Whether a tray is there to show the icon.
    bool available() const { return icon_ != nullptr; }
    // The icon, while a tray is there; for tests.
    QSystemTrayIcon* icon() const { return icon_.get(); }
    QMenu* menu() const { return menu_.get(); }

    // A title as a menu shows it exactly: '&' would otherwise mark a mnemonic and a tab start a shortcut
    // text. A menu exported over D-Bus also needs '_' doubled, since hosts read a single one as a mnemonic
    // and Qt passes it on as it is.
    static QString menuText(const std::string& title, bool exported);

    // Whether the menu is open, as far as the desktop tells.
    bool open() const { return open_; }

    // How long an exported menu counts as open without word of its closing: a host that asks for the menu
    // ahead of showing it, or never says that it closed, must not keep it redrawn for ever.
    static constexpr std::chrono::minutes longestOpen{2};

signals:
    // A tray appeared, or the one there went away.
    void availableChanged(bool available);
    // The menu opened, or closed.
    void openChanged(bool open);

private:
    void hostKnown(bool host);
    // Looks again at both kinds of tray and makes or drops the icon to match.
    void follow();
    void setOpen(bool open);

    std::function<StatusMenu()> build_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    QIcon image_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    TrayPresence* presence_;
    // Whether the menu goes to the desktop over D-Bus. Qt decides that once per process, when the first icon
    // is made, from whether the watcher reports a host; this asks the same at the same moment.
    bool exported_ = false;
    bool decided_ = false;
    // What the menu shows now, with the action of each item.
    std::optional<StatusMenu> built_;
    std::vector<QAction*> actions_;
    bool open_ = false;
    // Ends the open state of an exported menu whose closing was never told.
    QTimer* openLimit_;
    bool builtExported_ = false;
    bool reported_ = false;
};

// The status item's seam: the icon in the tray and its menu. With no tray a few seconds after start, or once
// the tray goes away, the link window becomes the status window and comes forward, so the user is never left
// without status and commands; when a tray appears, the icon takes over again.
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

} // namespace vorlanti
