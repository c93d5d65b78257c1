#pragma once

#include "models/status_menu.h"

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PropertiesProxy;
class QAction;
class QTimer;
class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;
class StatusNotifierWatcherProxy;

namespace vorlanti {

// The status item: a tray icon with the menu drawn from `StatusMenu`. A tray counts when a StatusNotifierItem
// host is there (org.kde.StatusNotifierWatcher on the session bus, with a host registered) or an XEmbed
// system tray owns its X selection; the icon exists exactly while one of them does. Qt decides once per
// process, when the first icon is made, which of the two it talks to, so nothing here asks Qt about a tray
// before one is seen. Without a tray the helper runs without an icon, and `availableChanged` lets the window
// stand in for it. Nothing here waits for the watcher: it is asked without blocking, and a watcher that never
// answers counts as no host.
class TrayIcon : public QObject, public QAbstractNativeEventFilter {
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

    // Hears the X server announce a new owner of the XEmbed tray's selection.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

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

private slots:
    void watcherAppeared();
    void watcherGone();

private:
    // Asks the watcher whether a host is registered; the answer comes back in `hostKnown`.
    void askWatcher();
    void hostKnown(bool host);
    // Looks again at both kinds of tray and makes or drops the icon to match.
    void follow();
    void setOpen(bool open);
    // Starts watching the XEmbed tray's selection on the X display (never on another platform) and reads
    // its owner once; from then on the X server reports each change.
    void watchXembedTray();

    std::function<StatusMenu()> build_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    QIcon image_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QDBusServiceWatcher* watcher_;
    StatusNotifierWatcherProxy* watcherProxy_;
    PropertiesProxy* watcherProperties_;
    // Counts the questions to the watcher, so that only the answer to the latest one counts.
    std::uint64_t asked_ = 0;
    // Whether the menu goes to the desktop over D-Bus. Qt decides that once per process, when the first icon
    // is made, from whether the watcher reports a host; this asks the same at the same moment.
    bool exported_ = false;
    bool decided_ = false;
    bool host_ = false;
    // What the menu shows now, with the action of each item.
    std::optional<StatusMenu> built_;
    std::vector<QAction*> actions_;
    bool open_ = false;
    // Ends the open state of an exported menu whose closing was never told.
    QTimer* openLimit_;
    bool builtExported_ = false;
    bool reported_ = false;
    // Whether an XEmbed tray owns its selection, as the X server last reported; the selection and the first
    // event number of the XFixes extension that reports its changes.
    bool xembed_ = false;
    std::uint32_t trayAtom_ = 0;
    std::uint8_t selectionNotify_ = 0;
};

} // namespace vorlanti
