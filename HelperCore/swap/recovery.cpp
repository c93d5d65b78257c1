#include "swap/recovery.h"

#include "base/install_error.h"
#include "record/installed.h"
#include "swap/journal.h"
#include "swap/swap.h"

#include <algorithm>
#include <optional>
#include <set>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

// A staging folder renamed with this ending is settled and only waits to be deleted.
constexpr std::string_view doneMark = ".done";

bool isDone(const fs::path& entry) {
    return entry.filename().string().ends_with(doneMark);
}

std::optional<Installed> entryOf(const InstallRecord& record, const std::string& pluginId) {
    const auto found = record.find(pluginId);
    if (found == record.end())
        return std::nullopt;
    return found->second;
}

// Takes a change back from its last step to its first, judging each step by what is on disk. An earlier
// bundle still in "old" has not been put back: the new bundle at its target (whole or partly deleted) goes,
// and it returns; unless the target still holds that very bundle, when its move aside (to another volume, a
// copy and then a deletion) was cut before the deletion, and what is in "old" is a copy that goes with the
// staging folder. One planned aside but no longer in "old" is at its target again (it was never moved, or has
// been put back). A target is emptied only when it holds the very item the change moved there: whatever else
// is there is someone else's, and stays. Throws InstallError notRestored when some targets could not be put
// back; the steps that could are done.
void rollBack(const FileSystem& files, const Journal& journal, const fs::path& staging) {
    std::vector<std::string> kept;
    std::exception_ptr first;
    for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
        try {
            if (step->aside) {
                const bool neverLeft = step->earlier && files.identity(step->target) == *step->earlier;
                if (files.exists(*step->aside) && !neverLeft) {
                    if (placedBy(files, *step)) {
                        files.remove(step->target);
                    }
                    files.move(*step->aside, step->target);
                }
            } else if (placedBy(files, *step)) {
                files.remove(step->target);
            }
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
            kept.push_back(step->target.string());
        }
    }
    if (!kept.empty()) {
        throw InstallError::notRestored(first, staging / "old", std::move(kept));
    }
}

// Removes what a move across volumes, killed halfway, left under temporary names beside the change's targets
// (those beside the staging folder's own items go with it).
void removeTemporaries(const FileSystem& files, const Journal& journal) {
    std::set<fs::path> folders;
    for (const Journal::Step& step : journal.steps)
        folders.insert(step.target.parent_path());
    for (const fs::path& folder : folders) {
        if (!files.exists(folder))
            continue;
        for (const fs::path& entry : files.listFolder(folder)) {
            // A bundle that crossed from another volume waits beside its target under a temporary name, and
            // a crossing cut short leaves a temporary of that name.
            const bool ours = std::ranges::any_of(journal.steps, [&entry](const Journal::Step& step) {
                return FileSystem::isTemporaryOf(entry, step.target) ||
                       (step.bundle && FileSystem::isTemporaryOf(entry, *step.bundle));
            });
            if (ours)
                files.remove(entry);
        }
    }
}

// What one recovery has learnt and found so far.
struct Pass {
    const FileSystem& files;
    fs::path recordFile;
    std::optional<InstallRecord> record; // read only when a journal needs it
    Recovery result;

    // Keeps the first error met while deleting; the next recovery tries again.
    void untidy() {
        if (!result.untidy)
            result.untidy = std::current_exception();
    }
};

// Once a change is settled, its journal is retired, but only after what it settled is on disk: the folders
// taken back, or the record that names the finished change. Anything left (a failed flush, a temporary that
// stays) keeps the journal, so that the next recovery settles and looks again.
void retire(Pass& pass, const Journal& journal, const fs::path& entry, bool takenBack) {
    try {
        if (takenBack) {
            syncSwapFolders(pass.files, journal, entry / "old", false);
        } else {
            pass.files.syncFolder(pass.recordFile.parent_path());
        }
        removeTemporaries(pass.files, journal);
    } catch (...) {
        pass.untidy();
        return;
    }
    disposeStaging(pass.files, entry);
}

// A staging folder with a journal: its change is finished or taken back.
void settleJournalled(Pass& pass, const fs::path& entry) {
    if (!pass.record)
        pass.record = readRecord(pass.files, pass.recordFile);
    const Journal journal = readJournal(pass.files, entry);
    // The record moves on from the entry the change started from only by the change's own save (or, once
    // the change was settled, by a later one): while it still holds that entry, the change is taken back.
    // That includes a placing of the build already on record, for which taking back and finishing end alike.
    const bool takeBack = entryOf(*pass.record, journal.pluginId) == journal.earlier;
    if (takeBack) {
        try {
            rollBack(pass.files, journal, entry);
        } catch (...) {
            pass.result.unsettled.push_back(
                Unsettled{journal.pluginId, journal.name, std::current_exception()});
            return;
        }
    }
    retire(pass, journal, entry, takeBack);
}

// No journal: a placing that ended before its first move, or one whose undo failed and whose "old" keeps the
// earlier bundles it could not put back, which stay until the user has seen to them.
void removeUnjournalled(Pass& pass, const fs::path& entry) {
    try {
        const fs::path old = entry / "old";
        if (pass.files.exists(old) && !pass.files.listFolder(old).empty())
            return;
        pass.files.remove(entry);
    } catch (...) {
        pass.untidy();
    }
}

void settleEntry(Pass& pass, const fs::path& entry) {
    if (entry.filename() == partialsName) {
        return; // downloads kept to be resumed; they have their own limits
    }
    if (isDone(entry)) {
        try {
            pass.files.remove(entry);
        } catch (...) {
            pass.untidy();
        }
        return;
    }
    if (pass.files.exists(Journal::fileIn(entry))) {
        settleJournalled(pass, entry);
        return;
    }
    removeUnjournalled(pass, entry);
}

// Leftovers of the record's atomic writes that a kill interrupted.
void removeRecordTemporaries(Pass& pass, const fs::path& support) {
    try {
        if (!pass.files.exists(support))
            return;
        for (const fs::path& entry : pass.files.listFolder(support)) {
            if (FileSystem::isTemporaryOf(entry, pass.recordFile))
                pass.files.remove(entry);
        }
    } catch (...) {
        pass.untidy();
    }
}

} // namespace

void disposeStaging(const FileSystem& files, const fs::path& staging) noexcept {
    try {
        fs::path done = staging;
        done += doneMark;
        files.move(staging, done);
        files.remove(done);
    } catch (...) {
        // Whatever is left, journal and all or marked done, is settled again or deleted at the next recovery.
    }
}

Recovery recoverInstalls(const Folders& folders, const FileSystem& files) {
    Pass pass{.files = files, .recordFile = folders.support / "Installed.json"};
    const fs::path staging = folders.support / "Staging";
    if (files.exists(staging)) {
        for (const fs::path& entry : files.listFolder(staging))
            settleEntry(pass, entry);
    }
    removeRecordTemporaries(pass, folders.support);
    return std::move(pass.result);
}

} // namespace vorlanti
