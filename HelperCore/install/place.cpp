#include "archive/piecewise_unzip.h"
#include "archive/zip_reader.h"
#include "base/install_error.h"
#include "base/uuid.h"
#include "base/written_files.h"
#include "fetch/download.h"
#include "install/error_text.h"
#include "install/installer.h"
#include "install/module_placing.h"
#include "install/ranged_update.h"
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

namespace {

// The context the loops below get: the caller's, its progress told with the plug-in's name, which they do not
// know.
InstallContext named(const InstallContext& context, const HeldPlugin& plugin) {
    InstallContext told{.stop = context.stop};
    if (context.progress) {
        told.progress = [&context, name = plugin.displayName()](const InstallProgress& progress) {
            InstallProgress withName = progress;
            withName.pluginName = name;
            context.progress(withName);
        };
    }
    return told;
}

// The bundles this plug-in has on record, and those every other plug-in has.
struct OnRecord {
    std::set<std::string> own;
    std::set<std::string> others;
};

OnRecord onRecord(const InstallRecord& record, const std::string& pluginId) {
    OnRecord paths;
    for (const auto& [id, installed] : record) {
        auto& into = id == pluginId ? paths.own : paths.others;
        into.insert(installed.bundles.begin(), installed.bundles.end());
    }
    return paths;
}

// A checked bundle in staging and the path it goes to.
struct Pair {
    fs::path bundle;
    fs::path target;
    const Format* format;
};

// What the change leaves behind: the record entry it saves, and this plug-in's earlier bundles it takes out.
struct Leaving {
    Installed result;
    std::vector<fs::path> stale;
};

// An earlier bundle of this plug-in that no target replaces is taken out when it lies in a folder that
// receives a new bundle, and otherwise stays where it is and on record, after the targets.
Leaving planLeaving(const std::vector<Pair>& pairs, const std::set<std::string>& own,
                    const std::string& buildId) {
    std::set<std::string> targets;
    std::set<std::string> receiving;
    for (const Pair& pair : pairs) {
        targets.insert(pair.target.string());
        receiving.insert(pair.target.parent_path().string());
    }
    Leaving leaving{.result = Installed{.buildId = buildId}};
    std::vector<std::string> staying; // std::set order is ascending ordinal order
    for (const std::string& path : own) {
        if (targets.contains(path)) {
            continue;
        }
        if (receiving.contains(fs::path(path).parent_path().string())) {
            leaving.stale.emplace_back(path);
        } else {
            staying.push_back(path);
        }
    }
    for (const Pair& pair : pairs) {
        leaving.result.bundles.push_back(pair.target.string());
    }
    leaving.result.bundles.insert(leaving.result.bundles.end(), staying.begin(), staying.end());
    return leaving;
}

// The one bundle of the format's kind at the top of what an archive unpacked to.
fs::path onlyBundle(const FileSystem& files, const fs::path& unpacked, const Format& format) {
    std::vector<fs::path> bundles;
    for (const fs::path& entry : files.listFolder(unpacked)) {
        if (entry.extension() == "." + format.kind) {
            bundles.push_back(entry);
        }
    }
    if (bundles.size() != 1) {
        throw InstallError::noBundle(format.format);
    }
    return bundles.front();
}

// Runs a fetch into staging, telling a full volume as such, not as a fault of the download or of the archive.
// The staging folder is where both are written.
template <typename Fetch>
void whileRoomIsTold(const fs::path& staging, const Fetch& fetch) {
    try {
        fetch();
    } catch (const std::system_error& error) {
        if (isNoSpace(error.code())) {
            throw InstallError::noSpace(FileSystem::volumeOf(staging));
        }
        throw;
    }
}

} // namespace

void Installer::fetchWhole(const Url& address, const fs::path& staging, const fs::path& unpacked,
                           const Resuming& resuming, WrittenFiles& written,
                           const InstallContext& told) const {
    if (files_.exists(unpacked)) {
        files_.remove(unpacked); // what an update by ranges began
    }
    written.clear();
    const fs::path archive = staging / (newUuid() + ".zip");
    // The files are written while the rest of the archive is still arriving, and what was read of the archive
    // is let go as they are; a download cut short keeps the entries already whole.
    PiecewiseUnzip unzip(files_, archive, unpacked, &written, told);
    const ArchiveWatch watch{.begun =
                                 [&](const PartialDownloads::Partial* continued) {
                                     if (!continued || continued->entries.empty())
                                         return unzip.begun();
                                     files_.move(continued->unpacked(), unpacked);
                                     const UnpackedPart part{.resumeAt = continued->resumeAt,
                                                             .entries = continued->entries};
                                     unzip.begun(&part);
                                 },
                             .grown = [&](std::uint64_t size) { unzip.grown(size); },
                             .letsGo = true,
                             .cut = [&] { return unzip.cut(); }};
    fetchArchive(*transport_, files_, address, archive, told, &resuming, &watch);
    if (unzip.finish()) {
        return;
    }
    // The archive could not be read piecewise, and what was read of it is gone: it is fetched again, whole,
    // for the whole-file reader, whose outcome is the one given.
    files_.remove(archive);
    const fs::path again = staging / (newUuid() + ".zip");
    fetchArchive(*transport_, files_, address, again, told);
    ZipReader::unzip(files_, again, unpacked, &written, told);
}

fs::path Installer::fetchBundle(const Format& format, const Url& address, const fs::path& staging,
                                const Resuming& resuming, const std::set<std::string>& own,
                                const InstallContext& told) const {
    const fs::path unpacked = staging / format.format;
    // The files are hashed as they are written, so the signature check need not read them back.
    WrittenFiles written;
    std::optional<RangedUpdate> update;
    const auto stage = [&] {
        // An update fetches only what changed, where the server answers ranges.
        if (const std::optional<fs::path> earlier = bundleInPlace(format, own)) {
            update.emplace(*transport_, files_, address, *earlier, unpacked, staging, written, told);
            if (!update->stage()) {
                update.reset();
            }
        }
        if (!update) {
            fetchWhole(address, staging, unpacked, resuming, written, told);
        }
    };
    whileRoomIsTold(staging, stage);
    bool ours = signatures_->signedByUsAsWritten(onlyBundle(files_, unpacked, format), written, told.stop);
    if (!ours && update && update->reusedAny()) {
        // A file copied from the bundle in place is fetched after all, and the bundle checked once more.
        told.throwIfStopped();
        written.clear();
        whileRoomIsTold(staging, [&] {
            if (!update->fetchReused()) {
                fetchWhole(address, staging, unpacked, resuming, written, told);
            }
        });
        ours = signatures_->signedByUsAsWritten(onlyBundle(files_, unpacked, format), written, told.stop);
    }
    if (!ours) {
        told.throwIfStopped(); // a check cut short by a stop says nothing of the bundle
        throw InstallError::notOurs();
    }
    const fs::path bundle = onlyBundle(files_, unpacked, format);
    checkFits(files_, format, bundle, machine_);
    return bundle;
}

std::optional<fs::path> Installer::bundleInPlace(const Format& format,
                                                 const std::set<std::string>& own) const {
    for (const std::string& path : own) {
        const fs::path bundle(path);
        std::error_code error;
        if (bundle.parent_path() == format.folder && bundle.extension() == "." + format.kind &&
            fs::is_directory(fs::symlink_status(bundle, error))) {
            return bundle;
        }
    }
    return std::nullopt;
}

Installer::Staged Installer::stage(const HeldPlugin& plugin, const InstallRecord& record,
                                   const InstallContext& context) const {
    context.throwIfStopped();
    // A plug-in with nothing to fetch fails before its staging folder is made: the next check meets it again,
    // and a check that changes nothing must not write.
    if (std::ranges::none_of(
            formats_, [&](const Format& format) { return plugin.downloads.contains(format.format); })) {
        throw InstallError::noFiles();
    }
    Staged staged{.swap = std::make_unique<Swap>(files_, stagingFolder(), folders_.support)};
    const OnRecord paths = onRecord(record, plugin.pluginId);
    const PartialDownloads partials(files_, partialsFolder());
    const Resuming resuming{.partials = partials, .pluginId = plugin.pluginId, .buildId = plugin.buildId};
    const InstallContext told = named(context, plugin);
    for (const Format& format : formats_) {
        if (auto download = plugin.downloads.find(format.format); download != plugin.downloads.end()) {
            const fs::path bundle =
                fetchBundle(format, download->second, staged.swap->staging(), resuming, paths.own, told);
            // A name that cannot be had ends the placing before its later formats are fetched.
            chooseTarget(bundle, format, paths.own, paths.others);
            staged.bundles.emplace_back(&format, bundle);
        }
    }
    return staged;
}

Installed Installer::swapIn(const HeldPlugin& plugin, Staged& staged, const InstallRecord& record,
                            const std::function<void(const Installed&)>& save,
                            const InstallContext& context) const {
    context.throwIfStopped();
    // The targets are chosen against the record as it is now, after the placings before this one.
    const OnRecord paths = onRecord(record, plugin.pluginId);
    std::vector<Pair> pairs;
    for (const auto& [format, bundle] : staged.bundles) {
        pairs.push_back(Pair{bundle, chooseTarget(bundle, *format, paths.own, paths.others), format});
    }
    Leaving leaving = planLeaving(pairs, paths.own, plugin.buildId);
    Swap& swap = *staged.swap;
    for (const Pair& pair : pairs) {
        planBringIn(swap, folders_, *pair.format, pair.bundle, pair.target, machine_);
    }
    for (const fs::path& path : leaving.stale) {
        for (fs::path& item : itemsOf(folders_, formats_, path)) {
            swap.takeOut(std::move(item));
        }
    }
    Journal journal{.pluginId = plugin.pluginId, .name = plugin.displayName(), .entry = leaving.result};
    if (auto earlier = record.find(plugin.pluginId); earlier != record.end()) {
        journal.earlier = earlier->second;
    }
    swap.run(
        std::move(journal), [&] { save(leaving.result); }, context);
    return leaving.result; // the swap's end deletes the earlier bundles with the staging folder
}

Installed Installer::place(const HeldPlugin& plugin, const InstallRecord& record,
                           const std::function<void(const Installed&)>& save,
                           const InstallContext& context) const {
    // Fetch, unpack and check every format before anything in the plug-in folders changes.
    Staged staged = stage(plugin, record, context);
    return swapIn(plugin, staged, record, save, context);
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
