#include "error_text.h"
#include "installer/download.h"
#include "installer/install_error.h"
#include "installer/installer.h"
#include "installer/zip_reader.h"
#include "uuid.h"

#include <algorithm>
#include <set>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

// Deletes the staging folder when the placing ends, unless told to keep it.
class StagingCleanup {
public:
    StagingCleanup(const FileSystem& files, fs::path folder) : files_(files), folder_(std::move(folder)) {}
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;
    ~StagingCleanup() {
        if (keep_) {
            return;
        }
        try {
            files_.remove(folder_);
        } catch (...) {
            // Left for the next tidy, which deletes staging folders holding no earlier bundle.
        }
    }
    void keep() { keep_ = true; }

private:
    const FileSystem& files_;
    fs::path folder_;
    bool keep_ = false;
};

} // namespace

fs::path Installer::stagingFolder() const {
    return folders_.support / "Staging";
}

fs::path Installer::chooseTarget(const fs::path& bundle, const fs::path& folder,
                                 const std::set<std::string>& own,
                                 const std::set<std::string>& others) const {
    const std::string base = bundle.stem().string();
    const std::string extension = bundle.extension().string(); // with its dot
    fs::path candidate = folder / bundle.filename();
    for (std::uint64_t counter = 1;;) {
        if (own.contains(candidate.string())) {
            return candidate; // the new build takes the place of this plug-in's earlier bundle
        }
        if (!others.contains(candidate.string()) && !files_.exists(candidate)) {
            return candidate;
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
    for (const Format& format : formats_) {
        auto download = plugin.downloads.find(format.format);
        if (download == plugin.downloads.end()) {
            continue;
        }
        const fs::path archive = staging / (newUuid() + ".zip");
        fetchArchive(*transport_, files_, download->second, archive);

        const fs::path unpacked = staging / format.format;
        ZipReader::unzip(files_, archive, unpacked);

        std::vector<fs::path> bundles;
        for (const fs::path& entry : files_.listFolder(unpacked)) {
            if (entry.extension() == "." + format.kind) {
                bundles.push_back(entry);
            }
        }
        if (bundles.size() != 1) {
            throw InstallError::noBundle(format.format);
        }
        if (!signatures_->signedByUs(bundles.front())) {
            throw InstallError::notOurs();
        }
        pairs.push_back(Pair{bundles.front(), chooseTarget(bundles.front(), format.folder, own, others)});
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

    // The swap: every change is logged first so that it can be undone from last to first.
    std::vector<Installer::Move> moved;
    try {
        for (const Pair& pair : pairs) {
            files_.createFolder(pair.target.parent_path());
            std::optional<fs::path> aside;
            if (files_.exists(pair.target)) {
                aside = old / newUuid();
                files_.move(pair.target, *aside);
            }
            moved.push_back(Installer::Move{pair.target, aside});
            files_.move(pair.bundle, pair.target);
        }
        for (const fs::path& path : stale) {
            if (files_.exists(path)) {
                fs::path aside = old / newUuid();
                files_.move(path, aside);
                moved.push_back(Installer::Move{path, aside});
            }
        }
        save(result);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        std::vector<std::string> kept = undo(moved);
        if (kept.empty()) {
            throw;
        }
        cleanup.keep(); // the earlier bundles that were not put back wait in "old"
        throw InstallError::notRestored(error, old, std::move(kept));
    }
    return result; // the clean-up deletes the earlier bundles with the staging folder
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
