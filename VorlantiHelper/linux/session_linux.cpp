/*
 * Checks for a display and a session bus, and holds back Qt's messages while the application
 * object is made. `findSessionBus` may set the bus address in the environment, so it must run
 * before anything connects to the session bus; its result goes to `sessionBusReachable`. The one
 * pointer `holding` links Qt's handler to the object that collects, so only one StartingMessages
 * can hold messages at a time.
 */
#include "linux/session_linux.h"

#include <QDBusConnection>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vorlanti {

namespace {

// Who keeps the messages back now: Qt's message handler is a plain function.
StartingMessages* holding = nullptr;

} // namespace

bool displayKnown(bool platformGiven) {
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM") ||
        platformGiven)
        return true;
    std::fprintf(stderr, "vorlanti-helper: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the "
                         "helper needs a desktop session\n");
    return false;
}

bool findSessionBus() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code error;
        // A runtime folder "/run/user/1000" gives "unix:path=/run/user/1000/bus", but only if a
        // socket is there.
        if (runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error))
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + runtime + "/bus");
    }
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

bool sessionBusReachable(bool addressKnown) {
    // While no address is known, the && keeps sessionBus() from being called and so from
    // connecting.
    if (addressKnown && QDBusConnection::sessionBus().isConnected())
        return true;
    std::fprintf(stderr, "vorlanti-helper: no session bus (DBUS_SESSION_BUS_ADDRESS): the helper needs the "
                         "desktop session's D-Bus\n");
    return false;
}

StartingMessages::StartingMessages() {
    // Set before the handler is installed, since `hold` uses it for each message it keeps.
    holding = this;
    qtHandler_ = qInstallMessageHandler(hold);
}

StartingMessages::~StartingMessages() {
    release();
}

void StartingMessages::release() {
    if (released_)
        return;
    released_ = true;
    // The earlier handler goes back first: qt_message_output calls whichever handler is installed,
    // and `hold` would only collect the messages again.
    qInstallMessageHandler(qtHandler_);
    holding = nullptr;
    for (const Held& message : held_)
        qt_message_output(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category.constData()),
                          message.text);
}

void StartingMessages::hold(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "vorlanti-helper: cannot open the display (DISPLAY=%s, WAYLAND_DISPLAY=%s): the "
                     "helper needs a desktop session\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "",
                     std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "");
        // Ends the process without running destructors, so the messages held so far are not shown.
        std::_Exit(1);
    }
    // The category is copied, since the context's pointer need not outlive this call.
    holding->held_.append({type, context.category, message});
}

} // namespace vorlanti
