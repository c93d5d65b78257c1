// vorlanti-helper: the helper on a Linux desktop. Its settings are in $XDG_CONFIG_HOME/Vorlanti/Helper.conf
// ("server", "website"); the command line configures nothing of its own: it knows --help, --help-all and
// --version, and the few options of Qt's that --help-all lists.

#include "base/file_system.h"
#include "helper_app.h"
#include "layout/folders.h"
#include "linux/desktop_linux.h"
#include "linux/network_linux.h"
#include "linux/package_updater_linux.h"
#include "linux/single_instance_linux.h"
#include "makers.h"
#include "qt_clock.h"
#include "swap/recovery.h"
#include "tasks.h"
#include "vorlanti_version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QIcon>
#include <QList>
#include <QThreadPool>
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
#ifndef VORLANTI_SIGNATURE_PATH
#error                                                                                                       \
    "VORLANTI_SIGNATURE_PATH must name where the installed executable's signature is (set by its CMakeLists.txt)"
#endif

namespace {

// The options Qt itself reads from the command line of a graphical application and acts on, with one dash or
// two, each with its value as the next word. They are declared here only so that they are taken as Qt
// documents them rather than as bundles of one-letter options; the QApplication made later reads them again
// and uses them.
struct QtOption {
    const char* name;
    const char* valueName; // none: a switch
    const char* description;
};
constexpr QtOption qtOptions[] = {
    {"platform", "name[:options]", "The platform plug-in to use: xcb, wayland or offscreen."},
    {"platformtheme", "theme", "The platform theme to use."},
    {"style", "style", "The widget style to use, such as Fusion."},
    {"stylesheet", "file", "A style sheet to apply to the link window."},
    {"reverse", nullptr, "Lays the windows out from right to left."},
};

// The parser of the helper's command line. Qt's options are only listed by --help-all.
void describe(QCommandLineParser& parser, bool withQtOptions) {
    parser.setApplicationDescription("Keeps the plug-ins of your Vorlanti account installed on this "
                                     "computer. It lives in the panel's tray\n"
                                     "and takes its settings from $XDG_CONFIG_HOME/Vorlanti/Helper.conf.");
    // One dash or two mean the same, as they do to Qt: "-platform" is one option, not eight.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption({"h", "help"}, "Displays help on the command line options."));
    parser.addOption(QCommandLineOption("help-all", "Displays help including the Qt options it takes."));
    parser.addVersionOption();
    for (const QtOption& option : qtOptions) {
        QCommandLineOption qt(option.name, option.description);
        if (option.valueName)
            qt.setValueName(option.valueName);
        if (!withQtOptions)
            qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
}

// What the command line asks for.
struct CommandLine {
    std::optional<int> exitStatus; // the process is to end here (help, version, a command line it cannot use)
    bool platformGiven = false;    // -platform names the display's plug-in, as QT_QPA_PLATFORM would
};

// Reads the command line before anything else happens: no display, no bus, no file.
CommandLine readCommandLine(int argc, char** argv) {
    // QCommandLineParser wants an application object for its texts; this one needs no display and is gone
    // before the real one is made.
    QCoreApplication reading(argc, argv);
    QCoreApplication::setApplicationName("vorlanti-helper");
    QCoreApplication::setApplicationVersion(VORLANTI_VERSION);
    QCommandLineParser parser;
    describe(parser, false);
    const QStringList arguments = QCoreApplication::arguments();
    bool understood = parser.parse(arguments);
    QString problem = understood ? QString() : parser.errorText();
    // Qt takes an option's value only as the next word: "-platform=offscreen" would be passed over by Qt.
    for (const QString& argument : arguments.mid(1)) {
        for (const QtOption& option : qtOptions) {
            const QString name = QString::fromLatin1(option.name);
            if (understood &&
                (argument.startsWith("-" + name + "=") || argument.startsWith("--" + name + "="))) {
                understood = false;
                problem = "give -" + name + " and its value as two words";
            }
        }
    }
    if (understood && (parser.isSet("help") || parser.isSet("help-all"))) {
        if (parser.isSet("help-all")) {
            QCommandLineParser all;
            describe(all, true);
            std::fputs(qPrintable(all.helpText()), stdout);
        } else {
            std::fputs(qPrintable(parser.helpText()), stdout);
        }
        return {.exitStatus = 0};
    }
    if (understood && parser.isSet("version")) {
        std::printf("vorlanti-helper %s\n", VORLANTI_VERSION);
        return {.exitStatus = 0};
    }
    if (understood && !parser.positionalArguments().isEmpty()) {
        understood = false;
        problem = "unexpected argument " + parser.positionalArguments().constFirst();
    }
    if (!understood) {
        std::fprintf(stderr, "vorlanti-helper: %s\n%s", qPrintable(problem), qPrintable(parser.helpText()));
        return {.exitStatus = 2};
    }
    return {.platformGiven = parser.isSet("platform")};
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

// How long Quit lets the pool's work wind down before the process ends regardless.
constexpr int quitGrace = 1000; // milliseconds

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
// build tree's helper (or the end-to-end tests' build) never updates itself. The package's changelog tells an
// installed package from a build copied into place by hand; the package manager's own database is its private
// business, and its layout is not ours to read.
bool fromPackage(const std::filesystem::path& executable) {
#ifdef VORLANTI_INSTALLED_EXECUTABLE
    std::error_code error;
    return executable == VORLANTI_INSTALLED_EXECUTABLE &&
           std::filesystem::exists(VORLANTI_PACKAGE_CHANGELOG, error);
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

    const CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitStatus)
        return *commandLine.exitStatus;

    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM") &&
        !commandLine.platformGiven) {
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
    // Read before the platform starts: Qt takes the launcher's startup id out of the environment.
    const QString launchToken = SingleInstance::launchToken();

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
            if (instance.askToShow(launchToken))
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
    SystemNetwork network;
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
    AutostartLoginPlace loginPlace(VORLANTI_APP_ID, QCoreApplication::applicationFilePath().toStdString(),
                                   [&statusItem] { statusItem.refresh(); });
    CoreMakers makers(folders, VORLANTI_ANCHORS_PATH, VORLANTI_SIGNATURE_PATH);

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
                      .makers = makers,
                      .network = network},
                     {.identifier = VORLANTI_APP_ID,
                      .home = home,
                      .serviceAddress = VORLANTI_SERVICE_ADDRESS,
                      .platform = Platform::linuxDesktop});
    QObject::connect(&instance, &SingleInstance::showRequested, [&](const QString& token) {
        linkWindow.activateWith(token);
        helper.reopen();
    });
    helper.launch();
    const int status = application.exec();
    // Quit stops the pool's work where it is: a download or an unpacking ends within moments, and a placing
    // under way is undone. Whatever still runs after a short grace (a slow disk's flush, say) ends with the
    // process, as at a logout's SIGTERM, and recovery at the next start settles what it left. The pool is
    // never waited for beyond that.
    helper.quitting();
    if (!installPool().waitForDone(quitGrace) || !QThreadPool::globalInstance()->waitForDone(quitGrace)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
