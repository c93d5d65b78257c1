#pragma once

// The Linux desktop: every seam of desktop.h made from its Linux class, and handed to HelperApp as one.

#include "helper_app.h"
#include "layout/folders.h"
#include "linux/keychain_linux.h"
#include "linux/link_window_linux.h"
#include "linux/login_place_linux.h"
#include "linux/machine_linux.h"
#include "linux/network_linux.h"
#include "linux/notifications_linux.h"
#include "linux/pages_linux.h"
#include "linux/push_linux.h"
#include "linux/running_apps_linux.h"
#include "linux/settings_linux.h"
#include "linux/status_item_linux.h"
#include "linux/updater_linux.h"
#include "linux/wake_linux.h"
#include "makers.h"
#include "qt_clock.h"

#include <filesystem>
#include <functional>
#include <string>

namespace vorlanti {

class LinuxDesktop {
public:
    struct Setup {
        Folders folders;
        // Where the user's processes are listed (normally /proc).
        std::filesystem::path proc;
        // The path this process was started from (the running build is still there when it starts).
        std::filesystem::path executable;
        // The executable is the installed package's, which the package manager updates.
        bool packaged = false;
        // Starts the new build in this process's place; on return the restart did not happen.
        std::function<void()> restart;
        // The anchors bundles are trusted through, and where the installed executable's signature is.
        std::filesystem::path anchors;
        std::filesystem::path installedSignature;
    };

    explicit LinuxDesktop(Setup setup);
    LinuxDesktop(const LinuxDesktop&) = delete;
    LinuxDesktop& operator=(const LinuxDesktop&) = delete;

    HelperApp::Desktop seams();
    WidgetLinkWindow& linkWindow() { return linkWindow_; }

private:
    WidgetLinkWindow linkWindow_;
    TrayStatusItem statusItem_;
    BusNotifications notifications_;
    BrowserPages pages_;
    ProcRunningApps runningApps_;
    SystemNetwork network_;
    HostMachine machine_;
    SecretKeychains keychains_;
    NoPushService push_;
    PackageUpdater updater_;
    LogindWakeObserver wake_;
    QtClock clock_;
    FileSettings settings_;
    AutostartLoginPlace loginPlace_;
    CoreMakers makers_;
};

} // namespace vorlanti
