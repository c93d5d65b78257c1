/*
 * Brings the plug-ins on this computer in line with a set of holdings. apply() reads the install
 * record, clears the staging folder, takes away withdrawn builds and then places held builds that
 * are not yet in place. The record is written anew after each change rather than once at the end,
 * so one plug-in's failure does not undo or hide what was done for another. Failures end up in the
 * Outcome as names and reasons. inPlace() is the test shared by apply() and anyMissing().
 */
#include "error_text.h"
#include "installer/installer.h"

namespace vorlanti {

namespace fs = std::filesystem;

Outcome Installer::apply(const Holdings& holdings) const noexcept {
    Outcome outcome;

    InstallRecord record;
    try {
        record = readRecord();
    } catch (...) {
        // Without the record nothing tells which builds are already here, so all held plug-ins
        // count as failed under one shared reason and no file is touched.
        for (const HeldPlugin& plugin : holdings.plugins) {
            outcome.failed.push_back(plugin.displayName());
        }
        outcome.reasons.push_back("the list of installed plugins in " + recordPath().string() +
                                  " could not be read (" + errorText(std::current_exception()) + ")");
        return outcome;
    }

    // Leftovers in staging do not stand in the way of the rest: a failure here adds a reason but
    // names no plug-in as failed.
    try {
        tidyStaging();
    } catch (...) {
        outcome.reasons.push_back(stagingFolder().string() + " could not be tidied (" +
                                  errorText(std::current_exception()) + ")");
    }

    for (const WithdrawnBuild& build : holdings.withdrawn) {
        auto entry = record.find(build.pluginId);
        if (entry == record.end() || entry->second.buildId != build.buildId) {
            continue; // not this computer's build: nothing to remove, nothing to tell
        }
        WithdrawnBuild named = build;
        // Falls back on the first recorded bundle when the withdrawal carries no name:
        // "/plugins/Echo.so" gives "Echo".
        if (!named.name && !entry->second.bundles.empty()) {
            named.name = fs::path(entry->second.bundles.front()).stem().string();
        }
        try {
            // The change is made on a copy, which replaces the record only after the files are
            // gone and the copy is written. A retry after a partial removal skips bundles that no
            // longer exist.
            InstallRecord remaining = record;
            remaining.erase(build.pluginId);
            for (const std::string& bundle : entry->second.bundles) {
                if (files_.exists(bundle)) {
                    files_.remove(bundle);
                }
            }
            writeRecord(remaining);
            record = std::move(remaining);
            outcome.withdrawn.push_back(std::move(named));
        } catch (...) {
            // The entry stays on record, so the next check tries again.
            outcome.failed.push_back(named.displayName());
            outcome.reasons.push_back(named.displayName() + " was withdrawn but could not be removed: " +
                                      errorText(std::current_exception()));
        }
    }

    for (const HeldPlugin& plugin : holdings.plugins) {
        if (inPlace(plugin, record)) {
            continue;
        }
        try {
            // The callback writes the record with the new entry from inside place(). The record in
            // memory takes the entry only once place() has returned, so a failed plug-in does not
            // slip into the writes for later ones.
            Installed installed = place(plugin, record, [&](const Installed& entry) {
                InstallRecord updated = record;
                updated.insert_or_assign(plugin.pluginId, entry);
                writeRecord(updated);
            });
            record.insert_or_assign(plugin.pluginId, std::move(installed));
            outcome.changed.push_back(plugin.displayName());
            outcome.placed.push_back(plugin.buildId);
        } catch (...) {
            outcome.failed.push_back(plugin.displayName());
            outcome.reasons.push_back(plugin.displayName() + ": " + errorText(std::current_exception()));
        }
    }
    return outcome;
}

// In place means that the recorded build is the held one and its recorded bundles exist. What the
// bundles contain is not looked at.
bool Installer::inPlace(const HeldPlugin& plugin, const InstallRecord& record) const {
    auto entry = record.find(plugin.pluginId);
    if (entry == record.end() || entry->second.buildId != plugin.buildId) {
        return false;
    }
    try {
        for (const std::string& bundle : entry->second.bundles) {
            if (!files_.exists(bundle)) {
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
        if (!inPlace(plugin, record)) {
            return true;
        }
    }
    return false;
}

void Installer::tidyStaging() const {
    const fs::path staging = stagingFolder();
    if (!files_.exists(staging)) {
        return;
    }
    for (const fs::path& entry : files_.listFolder(staging)) {
        const fs::path old = entry / "old";
        // A staging folder whose "old" holds something keeps an earlier build that a failed placing could not
        // put back; it stays until the user has seen to it.
        if (files_.exists(old) && !files_.listFolder(old).empty()) {
            continue;
        }
        files_.remove(entry);
    }
}

} // namespace vorlanti
