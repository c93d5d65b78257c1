// vorlanti-helper: the helper on a Linux desktop. Its settings are in $XDG_CONFIG_HOME/Vorlanti/Helper.conf
// ("server", "website"); the command line configures nothing of its own (command_line_linux.h). Here the
// parts are wired together: the session's checks, the one helper per user, the desktop's seams and the
// application (whose launch settles what a change cut short left).

#include "base/file_system.h"
#include "helper_app.h"
#include "layout/folders.h"
#include "linux/command_line_linux.h"
#include "linux/desktop_linux.h"
#include "linux/session_linux.h"
#include "linux/single_instance_linux.h"
#include "tasks.h"

#include <QApplication>
#include <QIcon>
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

namespace vorlanti {

namespace {

// How long Quit lets the pool's work wind down before the process ends regardless.
constexpr int quitGrace = 1000; // milliseconds
// The same once the package is removed: no later start of this build will settle what a placing cut short
// leaves, so its taking back is given the time a slow disk's flushes may take.
constexpr int removedGrace = 30000; // milliseconds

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

// The application's names and icon. The helper lives in its tray icon: closing the link window must not end
// it.
void dress(QApplication& application) {
    application.setApplicationName("Vorlanti Helper");
    application.setDesktopFileName(VORLANTI_APP_ID);
    application.setWindowIcon(QIcon(":/vorlanti-helper.svg"));
    application.setQuitOnLastWindowClosed(false);
}

// The plug-in folders and the support folder of this user: VST3 bundles in ~/.vst3, LV2 bundles in ~/.lv2
// and CLAP modules in ~/.clap/Vorlanti; the record and the staging area in $XDG_DATA_HOME/Vorlanti.
Folders usersFolders(const std::filesystem::path& home) {
    std::optional<std::filesystem::path> dataHome;
    if (const char* data = std::getenv("XDG_DATA_HOME"))
        dataHome = data;
    return Folders::linuxDesktop(home, dataHome);
}

// Makes this process the one helper of its user. When another one runs, it is asked to show its link window,
// and the status this process is to end with comes back.
std::optional<int> becomeTheOnlyHelper(SingleInstance& instance, const QString& launchToken) {
    try {
        if (instance.claim())
            return std::nullopt;
        if (instance.askToShow(launchToken))
            return 0;
        std::fprintf(stderr, "vorlanti-helper: another helper runs for this user but does not answer\n");
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorlanti-helper: %s\n", error.what());
        return 1;
    }
}

// Restarts into the new build that took this one's place, handing the single instance over. This build
// carries on, as the one instance again if nobody took its place meanwhile, when the new one cannot start.
std::function<void()> restartInto(SingleInstance& instance, std::string executable,
                                  std::vector<std::string> arguments) {
    return [&instance, executable, arguments] {
        instance.release([&instance, executable, arguments] {
            startAgain(executable, arguments);
            if (!instance.claim())
                QCoreApplication::exit(1);
        });
    };
}

// Quit stops the pool's work where it is: a download or an unpacking ends within moments, and a placing under
// way is undone. Whatever still runs after a short grace (a slow disk's flush, say) ends with the process, as
// at a logout's SIGTERM, and recovery at the next start settles what it left. The pool is never waited for
// beyond that.
int endWith(HelperApp& helper, int status) {
    helper.quitting();
    const int grace = helper.removed() ? removedGrace : quitGrace;
    if (!installPool().waitForDone(grace) || !QThreadPool::globalInstance()->waitForDone(grace)) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

} // namespace vorlanti

int main(int argc, char** argv) {
    using namespace vorlanti;

    const CommandLine commandLine = readCommandLine(argc, argv);
    if (commandLine.exitStatus)
        return *commandLine.exitStatus;
    if (!displayKnown(commandLine.platformGiven))
        return 1;
    const bool busKnown = findSessionBus();
    // Read before the platform starts: Qt takes the launcher's startup id out of the environment.
    const QString launchToken = SingleInstance::launchToken();
    // The command line as it was given, for a restart into a new build (the application object takes its own
    // options out of argv).
    const std::vector<std::string> arguments(argv, argv + argc);

    StartingMessages messages;
    QApplication application(argc, argv);
    messages.release();
    if (!sessionBusReachable(busKnown))
        return 1;
    dress(application);

    const std::filesystem::path home = FileSystem::homeFolder();
    const Folders folders = usersFolders(home);
    SingleInstance instance(folders.support / "Helper.lock", VORLANTI_APP_ID);
    if (const std::optional<int> status = becomeTheOnlyHelper(instance, launchToken))
        return *status;
    // Only the one helper that holds the lock may touch the plug-in folders: its launch settles them first,
    // on the pool.

    const std::string executable = QCoreApplication::applicationFilePath().toStdString();
    LinuxDesktop desktop({.folders = folders,
                          .proc = procFolder(),
                          .executable = executable,
                          .packaged = fromPackage(executable),
                          .restart = restartInto(instance, executable, arguments),
                          .anchors = VORLANTI_ANCHORS_PATH,
                          .installedSignature = VORLANTI_SIGNATURE_PATH});
    HelperApp helper(desktop.seams(), {.identifier = VORLANTI_APP_ID,
                                       .home = home,
                                       .serviceAddress = VORLANTI_SERVICE_ADDRESS,
                                       .platform = Platform::linuxDesktop});
    QObject::connect(&instance, &SingleInstance::showRequested, [&](const QString& token) {
        desktop.linkWindow().activateWith(token);
        helper.reopen();
    });
    helper.launch();
    return endWith(helper, application.exec());
}
