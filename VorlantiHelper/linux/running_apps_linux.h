#pragma once

#include "desktop.h"
#include "models/running_app.h"

#include <filesystem>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace vorlanti {

// The user's running applications, read from a proc folder: normally /proc; a test gives a folder that holds
// only the processes it started (links to their /proc entries), so that the machine's own programs stay out
// of it.
class ProcRunningApps : public RunningApps {
public:
    explicit ProcRunningApps(std::filesystem::path proc = "/proc", uid_t uid = ::getuid())
        : proc_(std::move(proc)), uid_(uid) {}

    // Every process of the user, in the order of its process id. The identifier is the application's desktop
    // id where the process says it: its Flatpak id, or the desktop file it was launched from. The name is the
    // program's file name from its command line (or the kernel's short name when the command line is empty).
    // A process that ends while it is read, or cannot be read, is left out.
    std::vector<RunningApp> list() override;

private:
    std::filesystem::path proc_;
    uid_t uid_;
};

} // namespace vorlanti
