#include "archive/zip_reader.h"
#include "base/install_error.h"
#include "base/uuid.h"
#include "base/written_files.h"
#include "fetch/download.h"
#include "install/error_text.h"
#include "install/installer.h"
#include "install/module_placing.h"
#include "swap/journal.h"
#include "swap/recovery.h"
#include "swap/swap.h"

#include <algorithm>
#include <set>

namespace vorlanti {

namespace fs = std::filesystem;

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
                           const std::function<void(const Installed&)>& save,
                           const InstallContext& context) const {
    context.throwIfStopped();
    // The loops below tell their progress without knowing whose it is.
    InstallContext named{.stop = context.stop};
    if (context.progress) {
        named.progress = [&context, name = plugin.displayName()](const InstallProgress& progress) {
            InstallProgress told = progress;
            told.pluginName = name;
            context.progress(told);
        };
    }

    // A plug-in with nothing to fetch fails before its staging folder is made: the next check meets it again,
    // and a check that changes nothing must not write.
    if (std::ranges::none_of(
            formats_, [&](const Format& format) { return plugin.downloads.contains(format.format); })) {
        throw InstallError::noFiles();
    }
    Swap swap(files_, stagingFolder(), folders_.support);
    const fs::path& staging = swap.staging();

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
        const Format* format;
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
        const fs::path unpacked = staging / format.format;
        // The files are hashed as they are written, so the signature check need not read them back.
        WrittenFiles written;
        try {
            fetchArchive(*transport_, files_, download->second, archive, named, &resuming);
            ZipReader::unzip(files_, archive, unpacked, &written, named);
        } catch (const std::system_error& error) {
            // A full volume is told as such, not as a fault of the download or of the archive. The staging
            // folder is where both are written.
            if (isNoSpace(error.code())) {
                throw InstallError::noSpace(FileSystem::volumeOf(staging));
            }
            throw;
        }

        std::vector<fs::path> bundles;
        for (const fs::path& entry : files_.listFolder(unpacked)) {
            if (entry.extension() == "." + format.kind) {
                bundles.push_back(entry);
            }
        }
        if (bundles.size() != 1) {
            throw InstallError::noBundle(format.format);
        }
        if (!signatures_->signedByUsAsWritten(bundles.front(), written, context.stop)) {
            context.throwIfStopped(); // a check cut short by a stop says nothing of the bundle
            throw InstallError::notOurs();
        }
        checkFits(files_, format, bundles.front(), machine_);
        pairs.push_back(Pair{bundles.front(), chooseTarget(bundles.front(), format, own, others), &format});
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

    for (const Pair& pair : pairs) {
        planBringIn(swap, folders_, *pair.format, pair.bundle, pair.target, machine_);
    }
    for (const fs::path& path : stale) {
        for (fs::path& item : itemsOf(folders_, formats_, path)) {
            swap.takeOut(std::move(item));
        }
    }
    Journal journal{.pluginId = plugin.pluginId, .name = plugin.displayName(), .entry = result};
    if (auto earlier = record.find(plugin.pluginId); earlier != record.end()) {
        journal.earlier = earlier->second;
    }
    swap.run(
        std::move(journal), [&] { save(result); }, context);
    return result; // the swap's end deletes the earlier bundles with the staging folder
}

void Installer::withdraw(const std::string& pluginId, const std::string& name, const Installed& earlier,
                         const std::function<void()>& save, const InstallContext& context) const {
    context.throwIfStopped();
    std::vector<fs::path> present;
    for (const std::string& bundle : earlier.bundles) {
        for (fs::path& item : itemsOf(folders_, formats_, bundle)) {
            if (std::ranges::find(present, item) == present.end() && files_.exists(item)) {
                present.push_back(std::move(item));
            }
        }
    }
    if (present.empty()) {
        save();
        return;
    }

    // Each bundle leaves the plug-in folder in one rename, so that it is never seen there half deleted; it is
    // deleted with the staging folder once the record no longer names it.
    Swap swap(files_, stagingFolder(), folders_.support);
    for (const fs::path& bundle : present) {
        swap.takeOut(bundle);
    }
    swap.run(Journal{.pluginId = pluginId, .name = name, .earlier = earlier}, save, context);
}

} // namespace vorlanti
