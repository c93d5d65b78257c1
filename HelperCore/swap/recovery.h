#pragma once

#include "base/file_system.h"
#include "layout/folders.h"

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti {

// The folder of the staging area where downloads cut short wait to be resumed; recovery leaves it alone.
inline constexpr std::string_view partialsName = "Partial";

// A change to the plug-in folders that recovery could not settle: its staging folder and journal stay, and
// the next recovery tries again.
struct Unsettled {
    std::string pluginId;
    // The plug-in's display name, as its journal gives it.
    std::string name;
    // Why: InstallError notRestored naming the targets not put back and the "old" folder where their earlier
    // bundles lie, or the error that stopped the settling.
    std::exception_ptr error;
};

struct Recovery {
    // Changes that could not be settled; their plug-ins must be left alone until they are.
    std::vector<Unsettled> unsettled;
    // The first error met while deleting what was settled or left over (settled staging folders, staging
    // folders without a journal, temporary files). Harmless: it is tried again at the next recovery.
    std::exception_ptr untidy;
};

// Brings the plug-in folders and the install record back into agreement after a placing or a withdrawal was
// killed, and clears the staging area. It runs before anything else touches the plug-in folders (at the
// process's start, at the start of every check and of every apply: Installer::settle) and asks no network.
// For every staging folder with a journal: when the record no longer holds the entry the change started from,
// the change was recorded and is finished (what was set aside is deleted); otherwise it is taken back (new
// bundles out, earlier bundles back). Staging folders without a journal are deleted unless their "old" holds
// an earlier bundle that a failed placing could not put back. Leftover temporary files of the record's atomic
// writes are removed. Every step looks at the disk before it acts, so a recovery killed at any point can
// simply be run again; with nothing to settle, it only looks.
//
// Throws when the staging area cannot be listed, the record cannot be read or a journal cannot be read: then
// it is not known what is safe to touch.
Recovery recoverInstalls(const Folders& folders, const FileSystem& files);

// Ends a staging folder whose change is settled: one rename marks it done, then it is deleted. A folder
// marked done is only ever deleted, so a deletion cut short is finished by the next recovery. Errors are not
// reported: what is left is deleted at the next recovery.
void disposeStaging(const FileSystem& files, const std::filesystem::path& staging) noexcept;

} // namespace vorlanti
