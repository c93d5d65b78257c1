#include "archive/install_error.h"
#include "archive/zip_reader.h"
#include "base/uuid.h"
#include "base/written_files.h"
#include "swap/download.h"
#include "swap/error_text.h"
#include "swap/installer.h"
#include "swap/journal.h"
#include "swap/recovery.h"

#include <algorithm>
#include <set>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

// Ends the staging folder when the placing or withdrawal ends, unless told to keep it.
class StagingCleanup {
public:
    StagingCleanup(const FileSystem& files, fs::path folder) : files_(files), folder_(std::move(folder)) {}
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;
    ~StagingCleanup() {
        if (!keep_) {
            disposeStaging(files_, folder_);
        }
    }
    void keep() { keep_ = true; }

private:
    const FileSystem& files_;
    fs::path folder_;
    bool keep_ = false;
};

// Flushes every folder the moves changed, so that they are on disk before the record names their result.
void syncMoves(const FileSystem& files, const Journal& journal, const fs::path& old) {
    std::set<fs::path> folders{old};
    for (const Journal::Step& step : journal.steps) {
        folders.insert(step.target.parent_path());
        if (step.bundle) {
            folders.insert(step.bundle->parent_path());
        }
    }
    for (const fs::path& folder : folders) {
        files.syncFolder(folder);
    }
}

// A swap whose undo failed leaves its staging folder as it is, since the error tells the user where the
// earlier bundles lie. Without its journal, recovery leaves the folder alone while "old" holds something.
void keepAsItIs(const FileSystem& files, const fs::path& staging) {
    try {
        files.remove(Journal::fileIn(staging));
    } catch (...) {
        // Then recovery takes the change back at the next apply, which ends the same way or better.
    }
}

} // namespace

fs::path Installer::stagingFolder() const {
    return folders_.support / "Staging";
}

fs::path Installer::partialsFolder() const {
    return stagingFolder() / partialsName;
}

fs::path Installer::chooseTarget(const fs::path& bundle, const Format& format,
                                 const std::set<std::string>& own,
                                 const std::set<std::string>& others) const {
    const std::string base = bundle.stem().string();
    const std::string extension = bundle.extension().string(); // with its dot
    const fs::path& folder = format.folder;
    fs::path candidate = folder / bundle.filename();
    for (std::uint64_t counter = 1;;) {
        if (own.contains(candidate.string())) {
            return candidate; // the new build takes the place of this plug-in's earlier bundle
        }
        if (!others.contains(candidate.string()) && !files_.exists(candidate)) {
            return candidate;
        }
        // Someone else's copy keeps its place; the user decides which one stays.
        if (!format.renames) {
            throw InstallError::nameTaken(candidate, folder);
        }
        ++counter;
        candidate = folder / (base + " " + std::to_string(counter) + extension);
    }
}

Installed Installer::place(const HeldPlugin& plugin, const InstallRecord& record,
                           const std::function<void(const Installed&)>& save) const {
    const fs::path staging = stagingFolder() / newUuid();
    const fs::path old = staging / "old";
    files_.createFolder(old);
    StagingCleanup cleanup(files_, staging);

    std::set<std::string> own;
    std::set<std::string> others;
    for (const auto& [pluginId, installed] : record) {
        auto& into = pluginId == plugin.pluginId ? own : others;
        into.insert(installed.bundles.begin(), installed.bundles.end());
    }

    // Fetch, unpack and check every format before anything in the plug-in folders changes.
    struct Pair {
        fs::path bundle;
        fs::path target;
    };
    std::vector<Pair> pairs;
    const PartialDownloads partials(files_, partialsFolder());
    const Resuming resuming{.partials = partials, .pluginId = plugin.pluginId, .buildId = plugin.buildId};
    for (const Format& format : formats_) {
        auto download = plugin.downloads.find(format.format);
        if (download == plugin.downloads.end()) {
            continue;
        }
        const fs::path archive = staging / (newUuid() + ".zip");
        fetchArchive(*transport_, files_, download->second, archive, {}, &resuming);

        const fs::path unpacked = staging / format.format;
        // The files are hashed as they are written, so the signature check need not read them back.
        WrittenFiles written;
        ZipReader::unzip(files_, archive, unpacked, &written);

        std::vector<fs::path> bundles;
        for (const fs::path& entry : files_.listFolder(unpacked)) {
            if (entry.extension() == "." + format.kind) {
                bundles.push_back(entry);
            }
        }
        if (bundles.size() != 1) {
            throw InstallError::noBundle(format.format);
        }
        if (!signatures_->signedByUsAsWritten(bundles.front(), written)) {
            throw InstallError::notOurs();
        }
        checkFits(files_, format, bundles.front(), machine_);
        pairs.push_back(Pair{bundles.front(), chooseTarget(bundles.front(), format, own, others)});
    }
    if (pairs.empty()) {
        throw InstallError::noFiles();
    }

    // Plan what leaves: an earlier bundle of this plug-in that no target replaces is taken out when it lies
    // in a folder that receives a new bundle, and otherwise stays where it is and on record.
    std::set<std::string> targets;
    std::set<std::string> receiving;
    for (const Pair& pair : pairs) {
        targets.insert(pair.target.string());
        receiving.insert(pair.target.parent_path().string());
    }
    std::vector<fs::path> stale;
    std::vector<std::string> staying; // std::set order is ascending ordinal order
    for (const std::string& path : own) {
        if (targets.contains(path)) {
            continue;
        }
        if (receiving.contains(fs::path(path).parent_path().string())) {
            stale.emplace_back(path);
        } else {
            staying.push_back(path);
        }
    }
    Installed result{.buildId = plugin.buildId};
    for (const Pair& pair : pairs) {
        result.bundles.push_back(pair.target.string());
    }
    result.bundles.insert(result.bundles.end(), staying.begin(), staying.end());

    // Every move is planned and written down before the first one: should the process die during the swap,
    // recovery finishes it or takes it back from the journal.
    Journal journal{.pluginId = plugin.pluginId, .name = plugin.displayName(), .entry = result};
    if (auto earlier = record.find(plugin.pluginId); earlier != record.end()) {
        journal.earlier = earlier->second;
    }
    for (const Pair& pair : pairs) {
        std::optional<fs::path> aside;
        if (files_.exists(pair.target)) {
            aside = old / newUuid();
        }
        journal.steps.push_back(Journal::Step{.target = pair.target, .bundle = pair.bundle, .aside = aside});
    }
    for (const fs::path& path : stale) {
        if (files_.exists(path)) {
            journal.steps.push_back(Journal::Step{.target = path, .aside = old / newUuid()});
        }
    }
    writeJournal(files_, staging, journal);

    // The swap: every change is logged first so that it can be undone from last to first.
    std::vector<Installer::Move> moved;
    try {
        for (const Journal::Step& step : journal.steps) {
            if (step.bundle) {
                files_.createFolder(step.target.parent_path());
            }
            if (step.aside) {
                files_.move(step.target, *step.aside);
            }
            moved.push_back(Installer::Move{step.target, step.aside});
            if (step.bundle) {
                files_.move(*step.bundle, step.target);
            }
        }
        syncMoves(files_, journal, old);
        save(result);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        std::vector<std::string> kept = undo(moved);
        if (kept.empty()) {
            throw;
        }
        keepAsItIs(files_, staging);
        cleanup.keep();
        throw InstallError::notRestored(error, old, std::move(kept));
    }
    return result; // the clean-up deletes the earlier bundles with the staging folder
}

void Installer::withdraw(const std::string& pluginId, const std::string& name, const Installed& earlier,
                         const std::function<void()>& save) const {
    std::vector<fs::path> present;
    for (const std::string& bundle : earlier.bundles) {
        if (std::ranges::find(present, fs::path(bundle)) == present.end() && files_.exists(bundle)) {
            present.emplace_back(bundle);
        }
    }
    if (present.empty()) {
        save();
        return;
    }

    const fs::path staging = stagingFolder() / newUuid();
    const fs::path old = staging / "old";
    files_.createFolder(old);
    StagingCleanup cleanup(files_, staging);

    // Each bundle leaves the plug-in folder in one rename, so that it is never seen there half deleted; it is
    // deleted with the staging folder once the record no longer names it.
    Journal journal{.pluginId = pluginId, .name = name, .earlier = earlier};
    for (const fs::path& bundle : present) {
        journal.steps.push_back(Journal::Step{.target = bundle, .aside = old / newUuid()});
    }
    writeJournal(files_, staging, journal);

    std::vector<Installer::Move> moved;
    try {
        for (const Journal::Step& step : journal.steps) {
            files_.move(step.target, *step.aside);
            moved.push_back(Installer::Move{step.target, step.aside});
        }
        syncMoves(files_, journal, old);
        save();
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        std::vector<std::string> kept = undo(moved);
        if (kept.empty()) {
            throw;
        }
        keepAsItIs(files_, staging);
        cleanup.keep();
        throw InstallError::notRestored(error, old, std::move(kept));
    }
}

std::vector<std::string> Installer::undo(const std::vector<Move>& moved) const {
    std::vector<std::string> kept;
    for (auto step = moved.rbegin(); step != moved.rend(); ++step) {
        try {
            if (files_.exists(step->target)) {
                files_.remove(step->target);
            }
        } catch (...) {
            kept.push_back(step->target.string());
            continue;
        }
        if (step->aside) {
            try {
                files_.move(*step->aside, step->target);
            } catch (...) {
                kept.push_back(step->target.string());
            }
        }
    }
    return kept;
}

} // namespace vorlanti
