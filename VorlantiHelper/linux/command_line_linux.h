#pragma once

// The helper's command line: it configures nothing of its own. It knows --help, --help-all and --version,
// and the few options of Qt's that --help-all lists.

#include <optional>

namespace vorlanti {

// What the command line asks for.
struct CommandLine {
    std::optional<int> exitStatus; // the process is to end here (help, version, a command line it cannot use)
    bool platformGiven = false;    // -platform names the display's plug-in, as QT_QPA_PLATFORM would
};

// Reads the command line before anything else happens: no display, no bus, no file. Help and the version go
// to standard output, a command line it cannot use to standard error with the help.
CommandLine readCommandLine(int argc, char** argv);

} // namespace vorlanti
