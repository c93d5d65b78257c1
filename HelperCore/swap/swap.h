#pragma once

#include "base/file_system.h"
#include "base/install_context.h"
#include "swap/journal.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vorlanti {

// One change to the plug-in folders, made whole or not at all: new bundles moved in from a staging folder,
// and whatever they replace, or whatever is to leave, moved aside into the staging folder's "old". A placing
// and a withdrawal are each one Swap: plan, journal, moves, record, retire, and on failure undo.
//
// The undo, and recovery after a kill (recovery.h), remove a target only when it is the very item this swap
// moved there (the journal records its device and inode), so that something another program put at a target
// meanwhile is never deleted. The order of flushes that makes the change survive a power cut is written
// down with the journal (journal.h).
class Swap {
public:
    // Begins a change in a fresh staging folder below `area`, made with its "old" folder so that both outlast
    // a power cut. `recordFolder` holds the install record that the change's save writes.
    Swap(const FileSystem& files, const std::filesystem::path& area, std::filesystem::path recordFolder);
    Swap(const Swap&) = delete;
    Swap& operator=(const Swap&) = delete;
    // Retires the staging folder (disposeStaging) unless the change must stay: when its undo failed (the
    // earlier bundles wait in "old" for the user) or when it is not yet known to be on disk (its journal
    // stays for recovery).
    ~Swap();

    // The staging folder, where the bundles to bring in are unpacked.
    const std::filesystem::path& staging() const { return staging_; }
    std::filesystem::path old() const { return staging_ / "old"; }

    // Plans `bundle` (inside the staging folder) to take the place of `target`; whatever is at the target
    // when the swap runs goes aside first. Targets are changed in the order planned.
    void bringIn(std::filesystem::path bundle, std::filesystem::path target);
    // Plans whatever is at `target` to leave for "old"; a target where nothing is is passed over.
    void takeOut(std::filesystem::path target);

    // Makes the planned change. `journal` names it (plug-in, display name, the record entry before and
    // after); the swap fills in its steps. `save` records the change; once it returns the change is done.
    // A stop asked for through `context` lands between two moves and is undone like a failure. Throws the
    // error that ended the change with the plug-in folders as they were, or InstallError notRestored naming
    // the targets that could not be put back and the "old" folder where their earlier bundles lie.
    void run(Journal journal, const std::function<void()>& save, const InstallContext& context);

private:
    struct Plan {
        std::optional<std::filesystem::path> bundle;
        std::filesystem::path target;
    };

    // Per step: where a bundle from another volume lies once it has crossed into its target's folder.
    using Crossings = std::vector<std::optional<std::filesystem::path>>;

    // Plans every move into `journal` before the first one.
    Crossings planSteps(Journal& journal) const;
    // Writes the journal, and brings the bundles of other volumes across beside their targets under it.
    void writeAhead(Journal& journal, const Crossings& crossings, const InstallContext& context);
    // Removes what crossed to a target's volume and was not moved in.
    void dropCrossings(const Journal& journal, const Crossings& crossings);
    // The moves and the save; a failure takes the moves back.
    void swapIn(const Journal& journal, const Crossings& crossings, const std::function<void()>& save,
                const InstallContext& context);
    // Takes back what `moved` did after `error` and throws what the user is to hear.
    [[noreturn]] void takeBack(std::exception_ptr error, const std::vector<const Journal::Step*>& moved,
                               const Journal& journal, const Crossings& crossings);
    // Takes the moves back from the last to the first; returns the targets not put back, in that order.
    std::vector<std::string> undo(const std::vector<const Journal::Step*>& moved) const;

    const FileSystem& files_;
    std::filesystem::path staging_;
    std::filesystem::path recordFolder_;
    std::vector<Plan> plans_;
    bool keep_ = false;
};

// Flushes the folders a change's moves touched, each destination before the folder its item left, so that
// an item is never durably gone from its old place before it is durably in its new one. `forward` is the
// order of the change itself; otherwise the order of its taking back.
void syncSwapFolders(const FileSystem& files, const Journal& journal, const std::filesystem::path& old,
                     bool forward);

// Whether the item at `target` is the one a step moved there.
bool placedBy(const FileSystem& files, const Journal::Step& step);

} // namespace vorlanti
