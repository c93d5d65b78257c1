#include "base/install_error.h"
#include "fetch/download.h"
#include "fetch/download_size.h"
#include "install/error_text.h"
#include "install/installer.h"
#include "install/module_placing.h"
#include "swap/recovery.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace vorlanti {

namespace fs = std::filesystem;

Outcome Installer::apply(const Holdings& holdings, const InstallContext& context) const noexcept {
    Outcome outcome;
    std::optional<InstallRecord> record = readRecordFor(holdings, outcome);
    if (!record) {
        return outcome;
    }
    // What a killed placing or withdrawal left is settled before anything else touches the plug-in folders.
    const Settled settled = settleChanges();
    if (!takeSettled(settled, holdings, outcome)) {
        return outcome;
    }
    dropPartialsNotHeld(holdings);
    withdrawAll(holdings, settled.pluginIds, *record, outcome, context);
    if (!outcome.stopped) {
        placeAll(holdings, settled.pluginIds, *record, outcome, context);
    }
    return outcome;
}

std::optional<InstallRecord> Installer::readRecordFor(const Holdings& holdings, Outcome& outcome) const {
    try {
        return readRecord();
    } catch (...) {
        for (const HeldPlugin& plugin : holdings.plugins) {
            outcome.failed.push_back(plugin.displayName());
        }
        outcome.reasons.push_back("the list of installed plugins in " + recordPath().string() +
                                  " could not be read (" + errorText(std::current_exception()) + ")");
        return std::nullopt;
    }
}

bool Installer::takeSettled(const Settled& settled, const Holdings& holdings, Outcome& outcome) const {
    // When the staging area cannot be looked at, no plug-in is touched.
    if (settled.unknown) {
        outcome.reasons.push_back(*settled.untidy);
        for (const HeldPlugin& plugin : holdings.plugins) {
            outcome.failed.push_back(plugin.displayName());
        }
        return false;
    }
    // A plug-in whose change could not be settled is left alone until it is.
    outcome.failed.insert(outcome.failed.end(), settled.names.begin(), settled.names.end());
    outcome.reasons.insert(outcome.reasons.end(), settled.reasons.begin(), settled.reasons.end());
    if (settled.untidy) {
        outcome.reasons.push_back(*settled.untidy);
    }
    return true;
}

void Installer::dropPartialsNotHeld(const Holdings& holdings) const {
    // A download kept to be resumed is of no more use once the holdings name another build.
    std::map<std::string, std::string> held;
    for (const HeldPlugin& plugin : holdings.plugins) {
        held.emplace(plugin.pluginId, plugin.buildId);
    }
    PartialDownloads(files_, partialsFolder()).keepOnly(held);
}

void Installer::withdrawAll(const Holdings& holdings, const std::set<std::string>& unsettled,
                            InstallRecord& record, Outcome& outcome, const InstallContext& context) const {
    for (const WithdrawnBuild& build : holdings.withdrawn) {
        auto entry = record.find(build.pluginId);
        if (entry == record.end() || entry->second.buildId != build.buildId) {
            continue; // not this computer's build: nothing to remove, nothing to tell
        }
        if (unsettled.contains(build.pluginId)) {
            continue; // already named among the failures
        }
        WithdrawnBuild named = build;
        if (!named.name && !entry->second.bundles.empty()) {
            named.name = fs::path(entry->second.bundles.front()).stem().string();
        }
        try {
            InstallRecord remaining = record;
            remaining.erase(build.pluginId);
            withdraw(
                build.pluginId, named.displayName(), entry->second, [&] { writeRecord(remaining); }, context);
            record = std::move(remaining);
            outcome.withdrawn.push_back(std::move(named));
        } catch (...) {
            // Whatever a stop made fail was the stop's doing, not the plug-in's.
            if (stoppedHere(context)) {
                outcome.stopped = true;
                return;
            }
            // The entry stays on record, so the next check tries again.
            outcome.failed.push_back(named.displayName());
            outcome.reasons.push_back(named.displayName() + " was withdrawn but could not be removed: " +
                                      errorText(std::current_exception()));
        }
    }
}

void Installer::placeAll(const Holdings& holdings, const std::set<std::string>& unsettled,
                         InstallRecord& record, Outcome& outcome, const InstallContext& context) const {
    std::vector<const HeldPlugin*> order;
    for (const HeldPlugin& plugin : holdings.plugins) {
        if (inPlace(plugin, record) || unsettled.contains(plugin.pluginId)) {
            continue;
        }
        if (unavailableHere(plugin)) {
            outcome.unavailable.push_back(plugin.displayName());
            outcome.unavailableBuilds.push_back(plugin.buildId);
            continue;
        }
        // On a metered connection a large plug-in waits; asking its size costs a byte of each download.
        if (context.deferAbove) {
            try {
                const std::uint64_t bytes = downloadBytes(plugin, context);
                if (bytes > *context.deferAbove) {
                    outcome.deferred.push_back({.name = plugin.displayName(), .bytes = bytes});
                    continue;
                }
            } catch (...) {
                if (stoppedHere(context)) {
                    outcome.stopped = true;
                    return;
                }
                outcome.failed.push_back(plugin.displayName());
                outcome.reasons.push_back(plugin.displayName() + ": " + errorText(std::current_exception()));
                continue;
            }
        }
        order.push_back(&plugin);
    }
    outcome.stopped = !placeInOrder(order, record, outcome, context);
}

std::uint64_t Installer::downloadBytes(const HeldPlugin& plugin, const InstallContext& context) const {
    std::uint64_t bytes = 0;
    for (const Format& format : formats_) {
        if (auto download = plugin.downloads.find(format.format); download != plugin.downloads.end()) {
            bytes += downloadSize(*transport_, download->second, context.stop).value_or(0);
        }
    }
    return bytes;
}

bool Installer::unavailableHere(const HeldPlugin& plugin) const {
    // A plug-in listed with no files at all is the service's fault, and fails as such when it is placed.
    if (plugin.downloads.empty()) {
        return false;
    }
    for (const Format& format : formats_) {
        if (plugin.downloads.contains(format.format)) {
            return false;
        }
    }
    return true;
}

bool Installer::inPlace(const HeldPlugin& plugin, const InstallRecord& record) const {
    auto entry = record.find(plugin.pluginId);
    if (entry == record.end() || entry->second.buildId != plugin.buildId) {
        return false;
    }
    // Every format placed here that the build is offered in has its path on record: one that an earlier
    // version of the helper did not place yet (CLAP, say) is missing from the build it placed.
    for (const Format& format : formats_) {
        if (plugin.downloads.contains(format.format) &&
            std::ranges::none_of(entry->second.bundles, [&format](const std::string& bundle) {
                return fs::path(bundle).parent_path() == format.folder;
            })) {
            return false;
        }
    }
    try {
        for (const std::string& bundle : entry->second.bundles) {
            if (!inPlaceAt(files_, folders_, formats_, bundle)) {
                return false;
            }
        }
    } catch (...) {
        return false; // a path we cannot look at is not known to be in place; placing will say what is wrong
    }
    return true;
}

bool Installer::anyMissing(const Holdings& holdings) const noexcept {
    InstallRecord record;
    try {
        record = readRecord();
    } catch (...) {
        return true; // an unreadable record counts as something missing
    }
    for (const HeldPlugin& plugin : holdings.plugins) {
        // A plug-in offered in no format of this computer has nothing to miss: it never forces a full fetch.
        if (!unavailableHere(plugin) && !inPlace(plugin, record)) {
            return true;
        }
    }
    return false;
}

} // namespace vorlanti
