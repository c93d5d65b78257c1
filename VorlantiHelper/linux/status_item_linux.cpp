#include "linux/status_item_linux.h"

#include "properties_proxy.h"
#include "status_notifier_watcher_proxy.h"

#include <QAction>
#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace vorlanti {

namespace {

constexpr auto watcherName = "org.kde.StatusNotifierWatcher";

} // namespace

TrayIcon::TrayIcon(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
                   QIcon icon, QDBusConnection bus, QObject* parent)
    : QObject(parent), build_(std::move(menu)), chosen_(std::move(chosen)), image_(std::move(icon)),
      menu_(std::make_unique<QMenu>()) {
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
        refresh();
        setOpen(true);
    });
    // An exported menu hears of its closing through the host's "closed" event, which Qt passes on as this.
    connect(menu_.get(), &QMenu::aboutToHide, this, [this] { setOpen(false); });
    openLimit_ = new QTimer(this);
    openLimit_->setSingleShot(true);
    openLimit_->setInterval(longestOpen);
    connect(openLimit_, &QTimer::timeout, this, [this] { setOpen(false); });
    refresh();

    watcher_ = new QDBusServiceWatcher(
        watcherName, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayIcon::watcherAppeared);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TrayIcon::watcherGone);
    watcherProxy_ = new StatusNotifierWatcherProxy(watcherName, "/StatusNotifierWatcher", bus, this);
    watcherProperties_ = new PropertiesProxy(watcherName, "/StatusNotifierWatcher", bus, this);
    // A host that registers with a watcher already there.
    connect(watcherProxy_, &StatusNotifierWatcherProxy::StatusNotifierHostRegistered, this,
            &TrayIcon::watcherAppeared);
    watchXembedTray();
    follow();
    // Without a watcher the question fails at once.
    askWatcher();
}

TrayIcon::~TrayIcon() {
    if (selectionNotify_)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayIcon::watcherAppeared() {
    askWatcher();
}

void TrayIcon::askWatcher() {
    const std::uint64_t question = ++asked_;
    auto* call = new QDBusPendingCallWatcher(
        watcherProperties_->Get(watcherName, "IsStatusNotifierHostRegistered"), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *call;
        // A watcher that is gone, refuses, or answered an earlier question says nothing of a host now.
        if (question == asked_)
            hostKnown(!reply.isError() && reply.value().variant().toBool());
    });
}

void TrayIcon::hostKnown(bool host) {
    if (!decided_ && host) {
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
    ++asked_; // an answer still on its way is from the watcher that went
    host_ = false;
    icon_.reset();
    follow();
}

void TrayIcon::watchXembedTray() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present)
        return;
    // The tray of the display's first screen, where desktops put their panels.
    const QByteArray name = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, name.size(), name.constData()), nullptr);
    if (!atom)
        return;
    trayAtom_ = atom->atom;
    std::free(atom);
    // The version must be agreed before the extension's requests are used (Qt has done so on this
    // connection already; asking again costs one answer nobody waits for).
    xcb_discard_reply(
        connection,
        xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION).sequence);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    selectionNotify_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    QCoreApplication::instance()->installNativeEventFilter(this);
    xcb_xfixes_select_selection_input(connection, screen->root, trayAtom_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // The owner now; a change from here on arrives as an event.
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, trayAtom_), nullptr);
    xembed_ = owner && owner->owner != XCB_NONE;
    std::free(owner);
}

bool TrayIcon::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != selectionNotify_)
        return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != trayAtom_)
        return false;
    const bool owned =
        notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notify->owner != XCB_NONE;
    if (owned != xembed_) {
        xembed_ = owned;
        // Out of the X event's handling: making or dropping the icon talks to the X server again.
        QMetaObject::invokeMethod(this, &TrayIcon::follow, Qt::QueuedConnection);
    }
    return false; // Qt's own clipboard handling sees these events too
}

void TrayIcon::follow() {
    const bool tray = host_ || xembed_;
    if (tray && !icon_) {
        if (!decided_) {
            // Qt decides now, for the rest of the process, which tray it talks to.
            exported_ = host_;
            decided_ = true;
            refresh();
        }
        icon_ = std::make_unique<QSystemTrayIcon>(image_);
        icon_->setToolTip("Vorlanti");
        icon_->setContextMenu(menu_.get());
        icon_->show();
    } else if (!tray) {
        icon_.reset();
    }
    if (available() != reported_) {
        reported_ = available();
        emit availableChanged(reported_);
    }
}

void TrayIcon::setOpen(bool open) {
    // A menu drawn by Qt itself tells when it closes; one exported to a host only if the host says so.
    if (open && exported_)
        openLimit_->start();
    else
        openLimit_->stop();
    if (open == open_)
        return;
    open_ = open;
    emit openChanged(open);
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
    StatusMenu model = build_();
    // Most changes of state (a check that found nothing new) leave the menu as it was.
    if (built_ && *built_ == model && builtExported_ == exported_)
        return;
    // Only a text changed (the time of the last check, an install's progress): the entries stay, so that an
    // open menu keeps its place under the pointer.
    if (built_ && builtExported_ == exported_ && built_->differsOnlyInTexts(model)) {
        for (std::size_t i = 0; i < model.items.size(); ++i)
            if (built_->items[i].title != model.items[i].title)
                actions_[i]->setText(menuText(model.items[i].title, exported_));
        built_ = model;
        return;
    }
    built_ = model;
    builtExported_ = exported_;
    menu_->clear();
    actions_.clear();
    for (const StatusMenu::Item& item : model.items) {
        if (item.separator) {
            actions_.push_back(menu_->addSeparator());
            continue;
        }
        QAction* action = menu_->addAction(menuText(item.title, exported_));
        actions_.push_back(action);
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
