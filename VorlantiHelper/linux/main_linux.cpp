// vorlanti-helper: the helper on a Linux desktop. Its settings are in $XDG_CONFIG_HOME/Vorlanti/Helper.conf
// ("server", "website"); the command line configures nothing and knows only --help and --version.

#include "helper_app.h"
#include "base/file_system.h"
#include "swap/folders.h"
#include "swap/recovery.h"
#include "linux/desktop_linux.h"
#include "linux/package_updater_linux.h"
#include "linux/single_instance_linux.h"
#include "makers.h"
#include "qt_clock.h"
#include "vorlanti_version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef VORLANTI_ANCHORS_PATH
#error "VORLANTI_ANCHORS_PATH must name the application's anchors file (set by certs/CMakeLists.txt)"
#endif

namespace {

// Reads the command line before anything else happens: no display, no bus, no file. Returns the exit status
// when the process is to end here (help, version, or a command line it cannot use).
std::optional<int> readCommandLine(int argc, char** argv) {
    // QCommandLineParser wants an application object for its texts; this one needs no display and is gone
    // before the real one is made.
    QCoreApplication reading(argc, argv);
    QCoreApplication::setApplicationName("vorlanti-helper");
    QCoreApplication::setApplicationVersion(VORLANTI_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription("Keeps the plug-ins of your Vorlanti account installed on this "
                                     "computer. It lives in the panel's tray\n"
                                     "and takes its settings from $XDG_CONFIG_HOME/Vorlanti/Helper.conf.");
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const bool understood = parser.parse(QCoreApplication::arguments());
    if (understood && (parser.isSet(help) || parser.isSet("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (understood && parser.isSet(version)) {
        std::printf("vorlanti-helper %s\n", VORLANTI_VERSION);
        return 0;
    }
    if (!understood || !parser.positionalArguments().isEmpty()) {
        const QString problem = understood
                                    ? "unexpected argument " + parser.positionalArguments().constFirst()
                                    : parser.errorText();
        std::fprintf(stderr, "vorlanti-helper: %s\n%s", qPrintable(problem), qPrintable(parser.helpText()));
        return 2;
    }
    return std::nullopt;
}

// Qt's messages while the application object is made: kept back, and shown only if it is made. If the
// platform cannot start (no display to reach), one plain line takes the place of Qt's advice to reinstall.
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
QList<HeldMessage>* heldBack = nullptr;

void whileStarting(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr,
                     "vorlanti-helper: cannot open the display (DISPLAY=%s, WAYLAND_DISPLAY=%s): the "
                     "helper needs a desktop session\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "",
                     std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "");
        std::_Exit(1);
    }
    heldBack->append({type, context.category, message});
}

} // namespace

namespace {

// Where the helper looks for the user's processes. Only the end-to-end test build names an environment
// variable for it, so that the helper under test sees the programs the test starts and nothing else on the
// machine.
std::filesystem::path procFolder() {
#ifdef VORLANTI_PROC_VARIABLE
    if (const char* folder = std::getenv(VORLANTI_PROC_VARIABLE); folder && *folder)
        return folder;
#endif
    return "/proc";
}

// Whether this process runs the executable of the installed package, which the package manager updates. A
// build tree's helper (or the end-to-end tests' build) never updates itself.
bool fromPackage(const std::filesystem::path& executable) {
#ifdef VORLANTI_INSTALLED_EXECUTABLE
    std::error_code error;
    return executable == VORLANTI_INSTALLED_EXECUTABLE &&
           std::filesystem::exists("/var/lib/dpkg/info/vorlanti-helper.list", error);
#else
    (void)executable;
    return false;
#endif
}

// Starts `executable` with `arguments` in this process's place; returns only when that failed.
void startAgain(const std::string& executable, std::vector<std::string> arguments) {
    std::vector<char*> words;
    for (std::string& word : arguments)
        words.push_back(word.data());
    words.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(executable.c_str(), words.data());
    std::perror(("vorlanti-helper: cannot start the new build " + executable).c_str());
}

} // namespace

int main(int argc, char** argv) {
    using namespace vorlanti;

    if (const std::optional<int> status = readCommandLine(argc, argv))
        return *status;

    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "vorlanti-helper: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): the "
                             "helper needs a desktop session\n");
        return 1;
    }
    // Without an address the bus library would start a bus of its own for the display (X11 autolaunch), which
    // no desktop service is on; the session's bus is the user bus of systemd or none.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        std::error_code error;
        if (runtime && std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error))
            qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + runtime + "/bus");
    }
    const bool busKnown = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;

    // The command line as it was given, for a restart into a new build (the application object takes its own
    // options out of argv).
    const std::vector<std::string> arguments(argv, argv + argc);

    QList<HeldMessage> messages;
    heldBack = &messages;
    const QtMessageHandler qtHandler = qInstallMessageHandler(whileStarting);
    QApplication application(argc, argv);
    qInstallMessageHandler(qtHandler);
    heldBack = nullptr;
    for (const HeldMessage& message : messages)
        qt_message_output(message.type, QMessageLogContext(nullptr, 0, nullptr, message.category.constData()),
                          message.text);
    if (!busKnown || !QDBusConnection::sessionBus().isConnected()) {
        std::fprintf(stderr,
                     "vorlanti-helper: no session bus (DBUS_SESSION_BUS_ADDRESS): the helper needs the "
                     "desktop session's D-Bus\n");
        return 1;
    }
    application.setApplicationName("Vorlanti Helper");
    application.setDesktopFileName(VORLANTI_APP_ID);
    application.setWindowIcon(QIcon(":/vorlanti-helper.svg"));
    // The helper lives in its tray icon: closing the link window must not end it.
    application.setQuitOnLastWindowClosed(false);

    const std::filesystem::path home = FileSystem::homeFolder();
    std::optional<std::filesystem::path> dataHome;
    if (const char* data = std::getenv("XDG_DATA_HOME"))
        dataHome = data;
    // VST3 bundles in ~/.vst3; the record and the staging area in $XDG_DATA_HOME/Vorlanti.
    const Folders folders = Folders::linuxDesktop(home, dataHome);
    SingleInstance instance(folders.support / "Helper.lock", VORLANTI_APP_ID);
    try {
        if (!instance.claim()) {
            // Another helper runs for this user: it shows its link window, and this one ends.
            if (instance.askToShow())
                return 0;
            std::fprintf(stderr, "vorlanti-helper: another helper runs for this user but does not answer\n");
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorlanti-helper: %s\n", error.what());
        return 1;
    }
    recoverAtStart(folders); // only the one helper that holds the lock may touch the plug-in folders

    WidgetLinkWindow linkWindow;
    TrayStatusItem statusItem(linkWindow);
    BusNotifications notifications;
    BrowserPages pages;
    ProcRunningApps runningApps(procFolder());
    HostMachine machine;
    SecretKeychains keychains;
    NoPushService push;
    // The path this process was started from (the running build is still there when it starts).
    const std::string executable = QCoreApplication::applicationFilePath().toStdString();
    PackageUpdater updater({
        .executable = executable,
        .packaged = fromPackage(executable),
        .restart =
            [&instance, executable, arguments] {
                instance.release([&instance, executable, arguments] {
                    startAgain(executable, arguments);
                    // This build carries on, as the one instance again if nobody took its place meanwhile.
                    if (!instance.claim())
                        QCoreApplication::exit(1);
                });
            },
    });
    LogindWakeObserver wake;
    QtClock clock;
    FileSettings settings;
    AutostartLoginPlace loginPlace(VORLANTI_APP_ID, QCoreApplication::applicationFilePath().toStdString());
    CoreMakers makers(folders, VORLANTI_ANCHORS_PATH);

    HelperApp helper({.statusItem = statusItem,
                      .linkWindow = linkWindow,
                      .notifications = notifications,
                      .pages = pages,
                      .runningApps = runningApps,
                      .machine = machine,
                      .keychains = keychains,
                      .push = push,
                      .updater = updater,
                      .wake = wake,
                      .clock = clock,
                      .settings = settings,
                      .loginPlace = loginPlace,
                      .makers = makers},
                     {.identifier = VORLANTI_APP_ID,
                      .home = home,
                      .serviceAddress = VORLANTI_SERVICE_ADDRESS,
                      .platform = Platform::linuxDesktop});
    QObject::connect(&instance, &SingleInstance::showRequested, [&helper] { helper.reopen(); });
    helper.launch();
    return application.exec();
}
