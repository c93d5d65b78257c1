#pragma once

// Helpers for tests that run inside a private desktop session (session_main.cpp): waiting while the event
// loop runs, the fake desktop services, and the Secret Service.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdexcept>

namespace vorlanti::test {

// Runs the event loop until `done` answers true; false after `seconds`.
inline bool pumpUntil(const std::function<bool()>& done, int seconds = 10) {
    QDeadlineTimer deadline(seconds * 1000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Calls a D-Bus method while the event loop keeps running, so that the callee may call back into this
// process (as the fake desktop does when it reads the tray's menu).
inline QDBusMessage callPumping(const QDBusMessage& message, int seconds = 20) {
    QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message, seconds * 1000);
    pumpUntil([&] { return call.isFinished(); }, seconds + 1);
    return call.reply();
}

// The fake desktop services (vorlanti-fake-desktop) for the length of a test.
class FakeDesktop {
public:
    explicit FakeDesktop(const QStringList& services) {
        process_.setProgram(VORLANTI_FAKE_DESKTOP);
        process_.setArguments(services);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("the fake desktop did not start");
        if (!pumpUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }))
            throw std::runtime_error("the fake desktop did not get ready");
        const QString line = QString::fromUtf8(process_.readLine()).trimmed();
        if (!line.startsWith("ready "))
            throw std::runtime_error("the fake desktop did not start its services");
        name_ = line.mid(6);
    }
    ~FakeDesktop() {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
        // Its names are gone from the bus only once the bus has seen it go.
        auto* bus = QDBusConnection::sessionBus().interface();
        pumpUntil([&] { return !bus->isServiceRegistered(name_).value(); }, 5);
    }

    QDBusMessage call(const QString& method, const QVariantList& arguments = {}) {
        auto message =
            QDBusMessage::createMethodCall(name_, "/FakeDesktop", "org.vorlanti.FakeDesktop", method);
        message.setArguments(arguments);
        return callPumping(message);
    }
    QJsonArray received() {
        return QJsonDocument::fromJson(call("Received").arguments().value(0).toByteArray()).array();
    }
    QStringList items() { return call("Items").arguments().value(0).toStringList(); }
    // The tray menu's root node (see the fake's Menu method); empty when there is none.
    QJsonObject menu() {
        return QJsonDocument::fromJson(call("Menu").arguments().value(0).toString().toUtf8()).object();
    }

private:
    QProcess process_;
    QString name_;
};

// A Secret Service (gnome-keyring-daemon) whose files lie in `data`, stopped again at the end of the test.
// Its login keyring is unlocked with an empty password; with `unlocked` false it is started as after a login
// that did not unlock it, so a login keyring made earlier in `data` stays locked.
class Keyring {
public:
    explicit Keyring(const QString& data, const QString& runtime, bool unlocked = true) {
        QProcess daemon;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", data);
        environment.insert("XDG_RUNTIME_DIR", runtime);
        daemon.setProcessEnvironment(environment);
        if (unlocked) {
            daemon.start("gnome-keyring-daemon", {"--unlock", "--components=secrets"});
            daemon.waitForStarted(10000);
            daemon.write("\n");
            daemon.closeWriteChannel();
        } else {
            daemon.start("gnome-keyring-daemon", {"--start", "--components=secrets"});
            daemon.waitForStarted(10000);
        }
        daemon.waitForFinished(20000);
        auto* bus = QDBusConnection::sessionBus().interface();
        if (!pumpUntil([&] { return bus->isServiceRegistered("org.freedesktop.secrets").value(); }, 20))
            throw std::runtime_error("gnome-keyring-daemon did not start");
        pid_ = static_cast<pid_t>(bus->servicePid("org.freedesktop.secrets").value());
    }
    ~Keyring() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        // Gone from the bus before the next one starts on the same files.
        auto* bus = QDBusConnection::sessionBus().interface();
        pumpUntil([&] { return !bus->isServiceRegistered("org.freedesktop.secrets").value(); }, 10);
        // libsecret keeps its connection to the Secret Service, session included, for the life of the
        // process; a later daemon would refuse that session. Drop it, so the next test starts afresh.
        if (void* libsecret = ::dlopen("libsecret-1.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
            if (auto disconnect =
                    reinterpret_cast<void (*)()>(::dlsym(libsecret, "secret_service_disconnect")))
                disconnect();
            ::dlclose(libsecret);
        }
    }

private:
    pid_t pid_ = 0;
};

} // namespace vorlanti::test
