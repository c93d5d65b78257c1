#pragma once

#include "models/running_app.h"

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace vorlanti {

// The user's running applications, read from `proc` (normally /proc): every process of user `uid`, in the
// order of its process id. The identifier is the application's desktop id where the process says it: its
// Flatpak id, or the desktop file it was launched from. The name is the program's file name from its command
// line (or the kernel's short name when the command line is empty). A process that ends while it is read, or
// cannot be read, is left out.
std::vector<RunningApp> runningApplications(const std::filesystem::path& proc, uid_t uid);

// The same for the running user in /proc.
std::vector<RunningApp> runningApplications();

} // namespace vorlanti
