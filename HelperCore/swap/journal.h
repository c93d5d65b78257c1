#pragma once

#include "base/file_system.h"
#include "record/installed.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti {

// What a placing or a withdrawal is about to do to the plug-in folders, written into its staging folder
// before its first move. Should the process die before the change is settled, recovery reads it to finish the
// change or take it back (see recovery.h).
//
// How a change outlasts a power cut. Nothing counts as on disk until it is flushed: a file's bytes by an
// fsync of the file, a name made, moved or removed by an fsync of its folder. A swap (swap.h) keeps this
// order, and every flush in it is an error when it fails (the change is then abandoned, or taken back):
//  1. The staging folder and its "old" are made, and each folder that gained one of them is flushed.
//  2. Each target's folder is made the same way, and each new bundle is flushed whole, every file and folder
//     in it: a bundle renamed into place before its bytes are on disk can come back empty.
//  3. The journal is written to a temporary file, flushed, and renamed into the staging folder; then the
//     staging folder and the folder holding it are flushed. No move comes before this: moves that outlast a
//     cut while their journal does not could not be taken back. (A bundle on another volume than its target
//     first crosses to a temporary name beside the target, between two writes of the journal: the first
//     names the temporary, so that recovery removes it, the second records the identity it has there.)
//  4. The moves, each a rename that never replaces: an earlier bundle into "old", a new bundle into its
//     target.
//  5. "old" is flushed, then every target's folder, then the folders the new bundles came from: each item is
//     on disk in its new place before its old place is on disk without it.
//  6. The record is saved (written and renamed as the journal is) and its folder flushed. Until then a cut
//     brings back the earlier record, and recovery, finding it, takes the change back.
//  7. The staging folder is renamed with ".done", then deleted. Neither needs a flush: when the rename is
//     lost, recovery finds the journal and the saved record, and finishes the change again.
// Taking a change back (the undo of a failed swap, or recovery) flushes every target's folder and then "old"
// before the journal is retired, or a cut could keep the retirement and lose the taking back. Recovery
// flushes the record's folder before it retires a change that the record names.
struct Journal {
    // One planned change at `target`, made in this order: the bundle there (if `aside` is set) moves to
    // `aside` in the staging folder's "old"; then the new bundle (if `bundle` is set) moves from the staging
    // folder to `target`.
    struct Step {
        std::filesystem::path target;
        std::optional<std::filesystem::path> bundle;
        std::optional<std::filesystem::path> aside;
        // The new bundle's identity, which a rename keeps: only the item with it is ever removed from the
        // target again. Absent before a bundle from another volume has crossed, and for journals of older
        // builds; then nothing at the target counts as placed by the change.
        std::optional<ItemId> placed;
        // The identity of the item that was at the target when the change was planned, the one `aside` takes
        // away. A move to another volume copies before it deletes: while the target still holds this very
        // item, the move aside never finished, and a copy in "old" is only a copy. Absent for journals of
        // older builds.
        std::optional<ItemId> earlier;

        bool operator==(const Step&) const = default;
    };

    std::string pluginId;
    // The display name, for notes about a change that could not be taken back.
    std::string name;
    // The plug-in's record entry before the change; absent when it had none.
    std::optional<Installed> earlier;
    // The entry the change records; absent for a withdrawal, which removes the entry.
    std::optional<Installed> entry;
    std::vector<Step> steps;

    bool operator==(const Journal&) const = default;

    // The journal of the staging folder `staging`.
    static std::filesystem::path fileIn(const std::filesystem::path& staging) {
        return staging / "Journal.json";
    }
};

std::string encodeJournal(const Journal& journal);
// Throws std::runtime_error when the bytes are not a journal.
Journal decodeJournal(std::string_view bytes);

// Writes the journal atomically into `staging` and flushes the staging folder and the staging area, so that
// it is on disk before any move it describes. A failed flush is thrown.
void writeJournal(const FileSystem& files, const std::filesystem::path& staging, const Journal& journal);
Journal readJournal(const FileSystem& files, const std::filesystem::path& staging);

} // namespace vorlanti
