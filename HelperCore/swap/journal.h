#pragma once

#include "base/file_system.h"
#include "swap/installed.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlanti {

// What a placing or a withdrawal is about to do to the plug-in folders, written into its staging folder
// before its first move. Should the process die before the change is settled, recovery reads it to finish the
// change or take it back (see recovery.h).
struct Journal {
    // One planned change at `target`, made in this order: the bundle there (if `aside` is set) moves to
    // `aside` in the staging folder's "old"; then the new bundle (if `bundle` is set) moves from the staging
    // folder to `target`.
    struct Step {
        std::filesystem::path target;
        std::optional<std::filesystem::path> bundle;
        std::optional<std::filesystem::path> aside;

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

// Writes the journal atomically into `staging` and flushes the staging area, so that it is on disk before
// any move it describes.
void writeJournal(const FileSystem& files, const std::filesystem::path& staging, const Journal& journal);
Journal readJournal(const FileSystem& files, const std::filesystem::path& staging);

} // namespace vorlanti
