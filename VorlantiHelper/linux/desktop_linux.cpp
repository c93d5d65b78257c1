#include "linux/desktop_linux.h"

namespace vorlanti {

LinuxDesktop::LinuxDesktop(Setup setup)
    : statusItem_(linkWindow_), runningApps_(setup.proc),
      updater_(
          {.executable = setup.executable, .packaged = setup.packaged, .restart = std::move(setup.restart)}),
      loginPlace_(VORLANTI_APP_ID, setup.executable, [this] { statusItem_.refresh(); }),
      makers_(std::move(setup.folders), std::move(setup.anchors), std::move(setup.installedSignature)) {}

HelperApp::Desktop LinuxDesktop::seams() {
    return {.statusItem = statusItem_,
            .linkWindow = linkWindow_,
            .notifications = notifications_,
            .pages = pages_,
            .runningApps = runningApps_,
            .machine = machine_,
            .keychains = keychains_,
            .push = push_,
            .updater = updater_,
            .wake = wake_,
            .clock = clock_,
            .settings = settings_,
            .loginPlace = loginPlace_,
            .makers = makers_,
            .network = network_};
}

} // namespace vorlanti
