// vorlanti-helper: the helper on a Linux desktop. It takes no arguments; its settings are in
// $XDG_CONFIG_HOME/Vorlanti/Helper.conf ("server", "website").

#include "helper_app.h"
#include "installer/file_system.h"
#include "installer/folders.h"
#include "installer/recovery.h"
#include "linux/desktop_linux.h"
#include "linux/single_instance_linux.h"
#include "makers.h"
#include "qt_clock.h"

#include <QApplication>
#include <QIcon>
#include <cstdio>
#include <exception>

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
    recoverAtStart(Folders(home)); // only the one helper that holds the lock may touch the plug-in folders

    TrayStatusItem statusItem;
    WidgetLinkWindow linkWindow;
    BusNotifications notifications;
    BrowserPages pages;
    ProcRunningApps runningApps;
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
