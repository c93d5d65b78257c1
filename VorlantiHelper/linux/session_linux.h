#pragma once

// What the helper needs of the desktop session before anything else, checked before the application starts:
// a display to show its windows on and the session's D-Bus. Each check says on standard error what is
// missing.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

namespace vorlanti {

// Whether there is a display to reach: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM is set, or the command
// line named the platform.
bool displayKnown(bool platformGiven);

// Finds the session's bus and says whether its address is known. Without an address the bus library would
// start a bus of its own for the display (X11 autolaunch), which no desktop service is on; the session's bus
// is the user bus of systemd or none.
bool findSessionBus();

// Whether the session bus answers, its address being known.
bool sessionBusReachable(bool addressKnown);

// Qt's messages while the application object is made: kept back from the making of this until `release`,
// and shown then. If the platform cannot start (no display to reach), one plain line takes the place of Qt's
// advice to reinstall, and the process ends.
class StartingMessages {
public:
    StartingMessages();
    ~StartingMessages();
    StartingMessages(const StartingMessages&) = delete;
    StartingMessages& operator=(const StartingMessages&) = delete;

    void release();

private:
    struct Held {
        QtMsgType type;
        QByteArray category;
        QString text;
    };
    static void hold(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QList<Held> held_;
    QtMessageHandler qtHandler_ = nullptr;
    bool released_ = false;
};

} // namespace vorlanti
