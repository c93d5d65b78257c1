// vorlanti-fake-desktop: the desktop services the helper talks to, faked on a private session bus for tests.
//
//   vorlanti-fake-desktop [--watcher] [--notifications] [--plain-bodies] [--logind]
//
// --watcher        owns org.kde.StatusNotifierWatcher (with a host registered), recording the items
// --notifications  owns org.freedesktop.Notifications, recording every notification; bodies are read as
// markup
//                  unless --plain-bodies is given
// --logind         owns org.freedesktop.login1, so that tests can send PrepareForSleep
// --networkmanager=M owns org.freedesktop.NetworkManager, connected, its Metered property M (NetworkManager's
//                  numbers: 1 yes, 2 no, 3 guess yes, 4 guess no); SetMetered changes it and says so
// --packagekit=HOW owns org.freedesktop.PackageKit, recording every transaction's calls. HOW says what an
//                  update comes to: "current" (no newer build of vorlanti-helper), "newer" (one, updated),
//                  "refused" (not authorised), "failed" (a download fails), "locked" (another program holds
//                  the package manager's lock), "full" (the disk is full), "unsigned" (the lists' signature
//                  cannot be checked: the refresh fails), "held" (the update runs until FinishUpdate is
//                  called) or "silent" (PackageKit never answers anything)
// --silent         the services above own their names and take every call, but never answer one (a hung
//                  desktop service); the steering calls below still work, Sleep included
//
// Tests read and steer it through org.vorlanti.FakeDesktop at /FakeDesktop on its unique name, which it
// prints on its first line of output once every name is owned: "ready <unique name>".

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList items() const { return items_; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // Where each registered item lives: its bus name and object path.
    QList<QPair<QString, QString>> places;

public slots:
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& message) {
        // An item names either its object path on the caller's connection or a bus name of its own.
        const QString service = item.startsWith('/') ? message.service() : item;
        const QString path = item.startsWith('/') ? item : QStringLiteral("/StatusNotifierItem");
        places.append({service, path});
        items_.append(service + path);
        emit StatusNotifierItemRegistered(service + path);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    bool markup = true;
    QJsonArray received;

public slots:
    QStringList GetCapabilities() {
        return markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
    }
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
        Q_UNUSED(appIcon);
        Q_UNUSED(actions);
        Q_UNUSED(hints);
        Q_UNUSED(timeout);
        received.append(QJsonObject{{"app", appName},
                                    {"replaces", static_cast<int>(replacesId)},
                                    {"summary", summary},
                                    {"body", body}});
        return static_cast<uint>(received.size());
    }
    void CloseNotification(uint) {}
    QString GetServerInformation(QString& vendor, QString& version, QString& protocolVersion) {
        vendor = "Vorlanti tests";
        version = "1";
        protocolVersion = "1.2";
        return "vorlanti-fake-desktop";
    }
};

class Login : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
signals:
    void PrepareForSleep(bool start);

public:
    // Sent as a message of its own, so that it goes out from a hung logind as well.
    void send(bool start) {
        auto signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep");
        signal << start;
        QDBusConnection::sessionBus().send(signal);
    }
};

// A desktop service that has hung: it takes every call at its path, introspection and properties included,
// and answers none.
// As much of NetworkManager as a reader of its Metered property needs: the manager's properties, and their
// change told by the standard PropertiesChanged signal.
class NetworkManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(uint State READ state)
    Q_PROPERTY(uint Connectivity READ connectivity)
    Q_PROPERTY(uint Metered READ metered)
    Q_PROPERTY(QDBusObjectPath PrimaryConnection READ primaryConnection)
public:
    uint meteredValue = 2;

    uint state() const { return 70; }       // connected, with global connectivity
    uint connectivity() const { return 4; } // full
    uint metered() const { return meteredValue; }
    QDBusObjectPath primaryConnection() const { return QDBusObjectPath("/"); }

    void setMetered(uint value) {
        meteredValue = value;
        auto signal = QDBusMessage::createSignal("/org/freedesktop/NetworkManager",
                                                 "org.freedesktop.DBus.Properties", "PropertiesChanged");
        signal << QStringLiteral("org.freedesktop.NetworkManager")
               << QVariantMap{{"Metered", QVariant::fromValue(value)}} << QStringList();
        QDBusConnection::sessionBus().send(signal);
    }
};

class Silent : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        ++taken;
        Q_UNUSED(message);
        return true; // taken, so the bus library sends no error either
    }
    int taken = 0;
};

// A PackageKit transaction: each method answers at once and reports by signals afterwards, as PackageKit
// does.
class Transaction : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit.Transaction")
public:
    Transaction(QString how, QStringList& calls) : how_(std::move(how)), calls_(calls) {}

    void finish(uint exit) {
        emit Finished(exit, 10);
        emit Destroy();
    }

public slots:
    void SetHints(const QStringList& hints) { calls_ << "SetHints " + hints.join(','); }
    void RefreshCache(bool force) {
        calls_ << QString("RefreshCache %1").arg(force);
        later([this] {
            if (how_ == "unsigned") {
                // apt's standard error, as PackageKit passes it on.
                emit ErrorCode(5,
                               "W: GPG error: http://127.0.0.1/ stable InRelease: The following signatures "
                               "couldn't be verified because the public key is not available\nE: The "
                               "repository 'http://127.0.0.1 stable InRelease' is not signed.");
                finish(2);
                return;
            }
            finish(1);
        });
    }
    void GetUpdates(qulonglong filter) {
        calls_ << QString("GetUpdates %1").arg(filter);
        later([this] {
            // Some other package always has an update; it is none of the helper's business.
            emit Package(5, "libother1;2.0-1;amd64;debian", "another package");
            if (how_ != "current")
                emit Package(5, "vorlanti-helper;0.1.1;amd64;vorlanti", "keeps the plug-ins installed");
            finish(1);
        });
    }
    void UpdatePackages(qulonglong flags, const QStringList& ids) {
        calls_ << QString("UpdatePackages %1 %2").arg(flags).arg(ids.join(','));
        later([this] {
            if (how_ == "refused") {
                emit ErrorCode(48, "Failed to obtain authentication.");
                finish(2);
            } else if (how_ == "failed") {
                emit ErrorCode(10, "Failed to download vorlanti-helper");
                finish(2);
            } else if (how_ == "locked") {
                emit ErrorCode(26, "E: Could not get lock /var/lib/dpkg/lock-frontend");
                finish(2);
            } else if (how_ == "full") {
                emit ErrorCode(46, "E: You don't have enough free space in /var/cache/apt/archives/.");
                finish(2);
            } else if (how_ != "held") {
                finish(1);
            }
        });
    }

signals:
    void Package(uint info, const QString& id, const QString& summary);
    void ErrorCode(uint code, const QString& details);
    void Finished(uint exit, uint runtime);
    void Destroy();

private:
    void later(std::function<void()> work) { QTimer::singleShot(10, this, std::move(work)); }
    QString how_;
    QStringList& calls_;
};

class PackageKit : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PackageKit")
    Q_PROPERTY(uint VersionMajor READ versionMajor)
public:
    uint versionMajor() const { return 1; }
    QString how;
    QStringList calls;
    std::vector<std::unique_ptr<Transaction>> transactions;

public slots:
    QDBusObjectPath CreateTransaction() {
        calls << "CreateTransaction";
        const QString path = QString("/%1_fake").arg(transactions.size() + 1);
        transactions.push_back(std::make_unique<Transaction>(how, calls));
        QDBusConnection::sessionBus().registerObject(path, transactions.back().get(),
                                                     QDBusConnection::ExportAllSlots |
                                                         QDBusConnection::ExportAllSignals);
        return QDBusObjectPath(path);
    }
};

// A dbusmenu layout node as JSON: its properties and children.
QJsonObject node(const QDBusArgument& argument) {
    int id = 0;
    QVariantMap properties;
    QJsonArray children;
    argument.beginStructure();
    argument >> id >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        children.append(node(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    QJsonObject result = QJsonObject::fromVariantMap(properties);
    if (properties.contains("shortcut")) {
        // aas: one list of key names per chord.
        QJsonArray chords;
        const auto shortcut = properties.value("shortcut").value<QDBusArgument>();
        shortcut.beginArray();
        while (!shortcut.atEnd()) {
            QStringList keys;
            shortcut >> keys;
            chords.append(QJsonArray::fromStringList(keys));
        }
        shortcut.endArray();
        result["shortcut"] = chords;
    }
    result["id"] = id;
    result["children"] = children;
    return result;
}

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.vorlanti.FakeDesktop")
public:
    Watcher* watcher = nullptr;
    Notifications* notifications = nullptr;
    Login* login = nullptr;
    PackageKit* packageKit = nullptr;
    NetworkManager* networkManager = nullptr;

    Silent* silent = nullptr;

public slots:
    // Every call made to PackageKit so far, its transactions' included.
    QStringList PackageKitCalls() { return packageKit ? packageKit->calls : QStringList(); }
    // Ends a held update successfully.
    void FinishUpdate() {
        if (packageKit && !packageKit->transactions.empty())
            packageKit->transactions.back()->finish(1);
    }
    // How many calls the hung services took (and never answered).
    int Taken() { return silent ? silent->taken : 0; }
    // Every notification so far, as a JSON array of {app, replaces, summary, body}.
    QString Received() { return notifications ? QJsonDocument(notifications->received).toJson() : "[]"; }
    // Every registered item as "service/path".
    QStringList Items() { return watcher ? watcher->items() : QStringList(); }
    // The menu of the last registered item as a host shows it to the user: opened (AboutToShow, the "opened"
    // event), read (GetLayout) and closed again (the "closed" event), as JSON: the root node with its
    // children, or "" when there is no item or it does not answer.
    QString Menu() {
        if (!OpenMenu())
            return {};
        const auto [service, menuPath] = menuPlace();
        auto layout =
            QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
        layout << 0 << -1 << QStringList();
        const QDBusMessage reply = QDBusConnection::sessionBus().call(layout);
        CloseMenu();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
            return {};
        return QJsonDocument(node(reply.arguments().at(1).value<QDBusArgument>())).toJson();
    }
    // Opens the menu of the last registered item and leaves it open; false when there is none.
    bool OpenMenu() {
        const auto [service, menuPath] = menuPlace();
        if (menuPath.isEmpty())
            return false;
        auto aboutToShow =
            QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "AboutToShow");
        aboutToShow << 0;
        QDBusConnection::sessionBus().call(aboutToShow);
        menuEvent("opened");
        return true;
    }
    // Closes the menu of the last registered item.
    void CloseMenu() { menuEvent("closed"); }
    // Chooses a menu entry by its dbusmenu id, as a host does when it is clicked.
    void Click(int id) {
        if (!watcher || watcher->places.isEmpty())
            return;
        const auto [service, path] = watcher->places.last();
        auto bus = QDBusConnection::sessionBus();
        auto get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QString menuPath = bus.call(get)
                                     .arguments()
                                     .value(0)
                                     .value<QDBusVariant>()
                                     .variant()
                                     .value<QDBusObjectPath>()
                                     .path();
        auto event = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "Event");
        event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        bus.call(event);
    }

private:
    // The bus name and menu path of the last registered item; an empty path when there is none.
    std::pair<QString, QString> menuPlace() {
        if (!watcher || watcher->places.isEmpty())
            return {};
        const auto [service, path] = watcher->places.last();
        auto get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(get);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {};
        return {service,
                reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path()};
    }
    void menuEvent(const QString& event) {
        const auto [service, menuPath] = menuPlace();
        if (menuPath.isEmpty())
            return;
        auto message = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "Event");
        message << 0 << event << QVariant::fromValue(QDBusVariant(0)) << 0u;
        QDBusConnection::sessionBus().call(message);
    }

public slots:
    // NetworkManager's Metered property, in its numbers.
    void SetMetered(uint value) {
        if (networkManager)
            networkManager->setMetered(value);
    }
    // logind's announcement around sleep: true before it, false after waking.
    void Sleep(bool start) {
        if (login)
            login->send(start);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "vorlanti-fake-desktop: no session bus\n");
        return 1;
    }
    Control control;
    Watcher watcher;
    Notifications notifications;
    Login login;
    auto own = [&](const char* name) {
        if (!bus.registerService(name)) {
            std::fprintf(stderr, "vorlanti-fake-desktop: cannot own %s\n", name);
            std::exit(1);
        }
    };
    Silent silent;
    const bool hung = arguments.contains("--silent");
    control.silent = &silent;
    // Signals still go out from a hung service's object: logind's announcement is sent by its owner.
    auto serve = [&](const char* path, QObject* object, QDBusConnection::RegisterOptions options) {
        if (hung)
            bus.registerVirtualObject(path, &silent);
        else
            bus.registerObject(path, object, options);
    };
    if (arguments.contains("--watcher")) {
        control.watcher = &watcher;
        serve("/StatusNotifierWatcher", &watcher,
              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                  QDBusConnection::ExportAllProperties);
        own("org.kde.StatusNotifierWatcher");
    }
    if (arguments.contains("--notifications")) {
        control.notifications = &notifications;
        notifications.markup = !arguments.contains("--plain-bodies");
        serve("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAllSlots);
        own("org.freedesktop.Notifications");
    }
    if (arguments.contains("--logind")) {
        control.login = &login;
        serve("/org/freedesktop/login1", &login, QDBusConnection::ExportAllSignals);
        own("org.freedesktop.login1");
    }
    NetworkManager networkManager;
    for (const QString& argument : arguments) {
        if (!argument.startsWith("--networkmanager="))
            continue;
        networkManager.meteredValue = argument.section('=', 1).toUInt();
        control.networkManager = &networkManager;
        bus.registerObject("/org/freedesktop/NetworkManager", &networkManager,
                           QDBusConnection::ExportAllProperties);
        own("org.freedesktop.NetworkManager");
    }
    PackageKit packageKit;
    // A PackageKit that takes every call and never answers.
    Silent silentPackageKit;
    for (const QString& argument : arguments) {
        if (!argument.startsWith("--packagekit="))
            continue;
        packageKit.how = argument.section('=', 1);
        control.packageKit = &packageKit;
        if (packageKit.how == "silent")
            bus.registerVirtualObject("/org/freedesktop/PackageKit", &silentPackageKit,
                                      QDBusConnection::SubPath);
        else
            bus.registerObject("/org/freedesktop/PackageKit", &packageKit,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
        own("org.freedesktop.PackageKit");
    }
    bus.registerObject("/FakeDesktop", &control, QDBusConnection::ExportAllSlots);
    std::printf("ready %s\n", qPrintable(bus.baseService()));
    std::fflush(stdout);
    return app.exec();
}

#include "fake_desktop.moc"
