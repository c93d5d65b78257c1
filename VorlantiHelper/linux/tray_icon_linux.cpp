/*
 * Shows a tray icon with its menu while a tray is there to hold it. D-Bus signals about the
 * watcher and its hosts, and on X11 a timer, all lead to `follow`, which makes the icon and
 * reports a change of availability. The kind of tray is settled once, before the first icon is
 * made, and stays in `exported_`; `refresh` writes the menu's texts to suit it.
 */
#include "linux/tray_icon_linux.h"

#include <QAction>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <xcb/xcb.h>

namespace vorlanti {

namespace {

constexpr auto watcherName = "org.kde.StatusNotifierWatcher";

} // namespace

TrayIcon::TrayIcon(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
                   QIcon icon, QDBusConnection bus, QObject* parent)
    : QObject(parent), build_(std::move(menu)), chosen_(std::move(chosen)), image_(std::move(icon)),
      menu_(std::make_unique<QMenu>()), bus_(bus) {
    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayIcon::refresh);
    // Fills the menu before any icon can offer it.
    refresh();

    watcher_ = new QDBusServiceWatcher(
        watcherName, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayIcon::watcherAppeared);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TrayIcon::watcherGone);
    // A host that registers with a watcher already there.
    bus_.connect(watcherName, "/StatusNotifierWatcher", watcherName, "StatusNotifierHostRegistered", this,
                 SLOT(watcherAppeared()));
    // An X11 tray is found by asking again every two seconds, since nothing here listens for its
    // arrival; other platforms need no timer.
    if (QGuiApplication::platformName() == "xcb") {
        xembedWatch_ = new QTimer(this);
        xembedWatch_->setInterval(std::chrono::seconds(2));
        connect(xembedWatch_, &QTimer::timeout, this, &TrayIcon::follow);
        xembedWatch_->start();
    }
    // A watcher that was already running sends no registration signal, so it is looked for once
    // here. Both branches end in `follow`, which gives the first answer on availability.
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(watcherName))
        watcherAppeared();
    else
        follow();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::watcherAppeared() {
    QDBusInterface watcher(watcherName, "/StatusNotifierWatcher", watcherName, bus_);
    // A failed read gives an invalid variant, which toBool turns into false: a watcher that does
    // not answer counts as having no host.
    const bool host = watcher.property("IsStatusNotifierHostRegistered").toBool();
    if (!decided_ && host) {
        // Settled before `follow` makes the icon, so that the menu is already redrawn with the
        // texts an exported menu needs.
        exported_ = true;
        decided_ = true;
        refresh();
    }
    // A new watcher knows nothing of an icon registered with an earlier one.
    if (host)
        icon_.reset();
    host_ = host;
    follow();
}

void TrayIcon::watcherGone() {
    host_ = false;
    // The icon is dropped even if an X11 tray is present; `follow` then makes a new one for that
    // tray.
    icon_.reset();
    follow();
}

bool TrayIcon::xembedTray() const {
    // Null when Qt does not run on X11, and then there is no such tray to find.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* connection = x11->connection();
    // The tray of the display's first screen, where desktops put their panels.
    const QByteArray name = "_NET_SYSTEM_TRAY_S0";
    // The 0 lets the server create the atom if no program has used the name yet, so a missing tray
    // shows up as a selection without an owner.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    if (!atom)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    // xcb leaves its replies to the caller to free; free accepts null, so a failed owner request
    // needs no branch of its own.
    std::free(owner);
    std::free(atom);
    return owned;
}

void TrayIcon::follow() {
    // A known host spares the round trips to the X server.
    const bool tray = host_ || xembedTray();
    if (tray && !icon_) {
        if (!decided_) {
            // Qt decides now, for the rest of the process, which tray it talks to.
            exported_ = host_;
            decided_ = true;
            // Redraws the menu if the decision changed `exported_`; otherwise this leaves it
            // alone.
            refresh();
        }
        icon_ = std::make_unique<QSystemTrayIcon>(image_);
        icon_->setToolTip("Vorlanti");
        // The icon does not take ownership of the menu, so the same menu serves each later icon.
        icon_->setContextMenu(menu_.get());
        icon_->show();
    } else if (!tray) {
        icon_.reset();
    }
    // Compared only at the end, so an icon dropped by the caller and made again above sends no
    // signal: `reported_` is still true and so is available().
    if (available() != reported_) {
        reported_ = available();
        emit availableChanged(reported_);
    }
}

QString TrayIcon::menuText(const std::string& title, bool exported) {
    QString text = QString::fromStdString(title);
    // "A&B_c" becomes "A&&B__c" when exported and "A&&B_c" otherwise.
    text.replace('&', "&&");
    if (exported)
        text.replace('_', "__");
    text.replace('\t', ' ');
    return text;
}

void TrayIcon::refresh() {
    StatusMenu model = build_();
    // Most changes of state (a check that found nothing new) leave the menu as it was.
    if (built_ && *built_ == model && builtExported_ == exported_)
        return;
    // Kept with the mode it was drawn for, since the same model needs other texts once `exported_`
    // changes.
    built_ = model;
    builtExported_ = exported_;
    menu_->clear();
    for (const StatusMenu::Item& item : model.items) {
        if (item.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(menuText(item.title, exported_));
        // `on` has three states: unset gives a plain entry, false an unchecked box and true a
        // checked one.
        if (item.on) {
            action->setCheckable(true);
            action->setChecked(*item.on);
        }
        if (!item.key.empty())
            action->setShortcut(QKeySequence("Ctrl+" + QString::fromStdString(item.key).toUpper()));
        if (!item.action) {
            // An item without an action stays visible but greyed, and is left unconnected so that
            // `chosen_` never gets it.
            action->setEnabled(false);
            continue;
        }
        // Queued: what the item does may redraw this menu, which deletes the action that is still reporting.
        connect(
            action, &QAction::triggered, this, [this, item] { chosen_(item); }, Qt::QueuedConnection);
    }
}

} // namespace vorlanti
