// vorlanti-helper: the helper on a Linux desktop. It takes no arguments; its settings are in
// $XDG_CONFIG_HOME/Vorlanti/Helper.conf ("server", "website").

#include "helper_app.h"
#include "installer/file_system.h"
#include "installer/folders.h"
#include "linux/desktop_linux.h"
#include "linux/single_instance_linux.h"
#include "makers.h"
#include "qt_clock.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <cstdlib>
#include <exception>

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

} // namespace

int main(int argc, char** argv) {
    using namespace vorlanti;

    QApplication application(argc, argv);
    application.setApplicationName("Vorlanti Helper");
    application.setDesktopFileName(VORLANTI_APP_ID);
    application.setWindowIcon(QIcon(":/vorlanti-helper.svg"));
    // The helper lives in its tray icon: closing the link window must not end it.
    application.setQuitOnLastWindowClosed(false);

    const std::filesystem::path home = FileSystem::homeFolder();
    SingleInstance instance(Folders(home).support / "Helper.lock", VORLANTI_APP_ID);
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

    WidgetLinkWindow linkWindow;
    TrayStatusItem statusItem(linkWindow);
    BusNotifications notifications;
    BrowserPages pages;
    ProcRunningApps runningApps(procFolder());
    HostMachine machine;
    SecretKeychains keychains;
    NoPushService push;
    NoUpdater updater;
    LogindWakeObserver wake;
    QtClock clock;
    FileSettings settings;
    AutostartLoginPlace loginPlace(VORLANTI_APP_ID, QCoreApplication::applicationFilePath().toStdString());
    CoreMakers makers(home);

    HelperApp helper(
        {.statusItem = statusItem,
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
        {.identifier = VORLANTI_APP_ID, .home = home, .serviceAddress = VORLANTI_SERVICE_ADDRESS});
    QObject::connect(&instance, &SingleInstance::showRequested, [&helper] { helper.reopen(); });
    helper.launch();
    return application.exec();
}
