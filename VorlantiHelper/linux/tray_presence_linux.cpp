#include "linux/tray_presence_linux.h"

#include "properties_proxy.h"
#include "status_notifier_watcher_proxy.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace vorlanti {

namespace {

constexpr auto watcherName = "org.kde.StatusNotifierWatcher";

} // namespace

TrayPresence::TrayPresence(QDBusConnection bus, QObject* parent) : QObject(parent) {
    watcher_ = new QDBusServiceWatcher(
        watcherName, bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayPresence::askWatcher);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        ++asked_; // an answer still on its way is from the watcher that went
        host_ = false;
        emit watcherGone();
    });
    watcherProxy_ = new StatusNotifierWatcherProxy(watcherName, "/StatusNotifierWatcher", bus, this);
    watcherProperties_ = new PropertiesProxy(watcherName, "/StatusNotifierWatcher", bus, this);
    // A host that registers with a watcher already there.
    connect(watcherProxy_, &StatusNotifierWatcherProxy::StatusNotifierHostRegistered, this,
            &TrayPresence::askWatcher);
    watchXembedTray();
}

TrayPresence::~TrayPresence() {
    if (selectionNotify_)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayPresence::askWatcher() {
    const std::uint64_t question = ++asked_;
    auto* call = new QDBusPendingCallWatcher(
        watcherProperties_->Get(watcherName, "IsStatusNotifierHostRegistered"), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *call;
        // A watcher that is gone, refuses, or answered an earlier question says nothing of a host now.
        if (question != asked_)
            return;
        host_ = !reply.isError() && reply.value().variant().toBool();
        emit hostAnswered(host_);
    });
}

void TrayPresence::watchXembedTray() {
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

bool TrayPresence::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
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
        QMetaObject::invokeMethod(this, &TrayPresence::xembedChanged, Qt::QueuedConnection);
    }
    return false; // Qt's own clipboard handling sees these events too
}

} // namespace vorlanti
