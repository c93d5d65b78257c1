#include "installer/recovery.h"

#include "installer/install_error.h"
#include "installer/installed.h"
#include "installer/journal.h"

#include <optional>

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

// Takes a change back from its last step to its first, judging each step by what is on disk: a new bundle that
// has left the staging folder was moved in (it may since have been partly deleted), and an earlier bundle
// still in "old" has not been put back. Throws InstallError notRestored when some targets could not be put
// back; the steps that could are done.
void rollBack(const FileSystem& files, const Journal& journal, const fs::path& staging) {
    std::vector<std::string> kept;
    std::exception_ptr first;
    for (auto step = journal.steps.rbegin(); step != journal.steps.rend(); ++step) {
        try {
            const bool asideThere = step->aside && files.exists(*step->aside);
            // With an earlier bundle planned aside but no longer in "old", the target holds it again (it was
            // never moved, or has been put back); only otherwise can a moved-in bundle be at the target.
            const bool movedIn = step->bundle && !files.exists(*step->bundle);
            if (movedIn && (!step->aside || asideThere) && files.exists(step->target))
                files.remove(step->target);
            if (asideThere)
                files.move(*step->aside, step->target);
        } catch (...) {
            if (!first)
                first = std::current_exception();
            kept.push_back(step->target.string());
        }
    }
    if (!kept.empty())
        throw InstallError::notRestored(first, staging / "old", std::move(kept));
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
    Recovery result;
    const auto untidy = [&result] {
        if (!result.untidy)
            result.untidy = std::current_exception();
    };
    const fs::path recordFile = folders.support / "Installed.json";
    const fs::path staging = folders.support / "Staging";

    std::optional<InstallRecord> record; // read only when a journal needs it
    if (files.exists(staging)) {
        for (const fs::path& entry : files.listFolder(staging)) {
            if (isDone(entry)) {
                try {
                    files.remove(entry);
                } catch (...) {
                    untidy();
                }
                continue;
            }
            if (files.exists(Journal::fileIn(entry))) {
                if (!record)
                    record = readRecord(files, recordFile);
                const Journal journal = readJournal(files, entry);
                // The record moves on from the entry the change started from only by the change's own save
                // (or, once the change was settled, by a later one): while it still holds that entry, the
                // change is taken back. That includes a placing of the build already on record, for which
                // taking back and finishing end alike.
                if (entryOf(*record, journal.pluginId) == journal.earlier) {
                    try {
                        rollBack(files, journal, entry);
                    } catch (...) {
                        result.unsettled.push_back(
                            Unsettled{journal.pluginId, journal.name, std::current_exception()});
                        continue;
                    }
                }
                disposeStaging(files, entry);
                continue;
            }
            // No journal: a placing that ended before its first move, or one whose undo failed and whose "old"
            // keeps the earlier bundles it could not put back, which stay until the user has seen to them.
            try {
                const fs::path old = entry / "old";
                if (files.exists(old) && !files.listFolder(old).empty())
                    continue;
                files.remove(entry);
            } catch (...) {
                untidy();
            }
        }
    }

    try {
        if (files.exists(folders.support)) {
            for (const fs::path& entry : files.listFolder(folders.support)) {
                if (FileSystem::isTemporaryOf(entry, recordFile))
                    files.remove(entry);
            }
        }
    } catch (...) {
        untidy();
    }
    return result;
}

void recoverAtStart(const Folders& folders) noexcept {
    try {
        recoverInstalls(folders, FileSystem());
    } catch (...) {
        // Reported by the first apply, which meets the same problem.
    }
}

} // namespace vorlanti
