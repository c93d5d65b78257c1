#include "swap/swap.h"

#include "base/install_error.h"
#include "base/uuid.h"
#include "swap/recovery.h"

#include <algorithm>
#include <set>

namespace vorlanti {

namespace fs = std::filesystem;

void syncSwapFolders(const FileSystem& files, const Journal& journal, const fs::path& old, bool forward) {
    std::set<fs::path> targets;
    std::set<fs::path> sources;
    for (const Journal::Step& step : journal.steps) {
        targets.insert(step.target.parent_path());
        if (step.bundle) {
            sources.insert(step.bundle->parent_path());
        }
    }
    if (forward) {
        // Earlier bundles land in "old" before they leave the targets; new bundles land in the targets before
        // they leave the staging folder.
        files.syncFolder(old);
        for (const fs::path& folder : targets) {
            files.syncFolder(folder);
        }
        for (const fs::path& folder : sources) {
            if (!targets.contains(folder)) {
                files.syncFolder(folder);
            }
        }
        return;
    }
    // Taken back: earlier bundles land in the targets again (where the new ones left) before they leave
    // "old". A folder that is gone (the user's doing) has nothing left to flush.
    for (const fs::path& folder : targets) {
        if (files.exists(folder)) {
            files.syncFolder(folder);
        }
    }
    files.syncFolder(old);
}

bool placedBy(const FileSystem& files, const Journal::Step& step) {
    return step.placed && files.identity(step.target) == *step.placed;
}

Swap::Swap(const FileSystem& files, const fs::path& area, fs::path recordFolder)
    : files_(files), staging_(area / newUuid()), recordFolder_(std::move(recordFolder)) {
    files_.createFolderSynced(old());
}

Swap::~Swap() {
    if (!keep_) {
        disposeStaging(files_, staging_);
    }
}

void Swap::bringIn(fs::path bundle, fs::path target) {
    plans_.push_back(Plan{.bundle = std::move(bundle), .target = std::move(target)});
}

void Swap::takeOut(fs::path target) {
    plans_.push_back(Plan{.target = std::move(target)});
}

void Swap::run(Journal journal, const std::function<void()>& save, const InstallContext& context) {
    const Crossings crossings = planSteps(journal);
    writeAhead(journal, crossings, context);
    swapIn(journal, crossings, save, context);
    // The change is recorded. Its journal is retired only once the record is on disk too: until then a power
    // cut could bring back the earlier record, and recovery needs the journal to take the change back.
    try {
        files_.syncFolder(recordFolder_);
    } catch (...) {
        keep_ = true;
    }
}

// A bundle on another volume than its target first crosses into the target's folder under a temporary name (a
// copy), so that moving it in is one rename that keeps the identity the journal records.
Swap::Crossings Swap::planSteps(Journal& journal) const {
    const fs::path old = this->old();
    journal.steps.clear();
    Crossings crossings;
    for (const Plan& plan : plans_) {
        if (plan.bundle) {
            files_.createFolderSynced(plan.target.parent_path());
        }
        const bool occupied = files_.exists(plan.target);
        if (!plan.bundle && !occupied) {
            continue;
        }
        Journal::Step step{.target = plan.target, .bundle = plan.bundle};
        if (occupied) {
            step.aside = old / newUuid();
            step.earlier = files_.identity(plan.target);
        }
        std::optional<fs::path> from;
        if (plan.bundle) {
            // Flushed whole before it moves, or a power cut could leave it in place but empty.
            files_.syncTree(*plan.bundle);
            const auto bundle = files_.identity(*plan.bundle);
            const auto folder = files_.identity(plan.target.parent_path());
            if (bundle && folder && bundle->device != folder->device) {
                from = plan.bundle;
                step.bundle = FileSystem::temporaryBeside(plan.target);
            } else {
                step.placed = bundle;
            }
        }
        journal.steps.push_back(std::move(step));
        crossings.push_back(std::move(from));
    }
    return crossings;
}

void Swap::writeAhead(Journal& journal, const Crossings& crossings, const InstallContext& context) {
    const bool crosses = std::ranges::any_of(crossings, [](const auto& from) { return from.has_value(); });
    try {
        if (crosses) {
            // Written before the crossings, so that recovery finds what one cut short beside its target.
            writeJournal(files_, staging_, journal);
            for (std::size_t i = 0; i < crossings.size(); ++i) {
                if (crossings[i]) {
                    context.throwIfStopped();
                    Journal::Step& step = journal.steps[i];
                    files_.move(*crossings[i], *step.bundle);
                    step.placed = files_.identity(*step.bundle);
                }
            }
        }
        writeJournal(files_, staging_, journal);
    } catch (...) {
        dropCrossings(journal, crossings);
        throw;
    }
}

// A failure leaves the journal, so that recovery removes it.
void Swap::dropCrossings(const Journal& journal, const Crossings& crossings) {
    for (std::size_t i = 0; i < crossings.size(); ++i) {
        try {
            if (crossings[i] && files_.exists(*journal.steps[i].bundle)) {
                files_.remove(*journal.steps[i].bundle);
            }
        } catch (...) {
            keep_ = true;
        }
    }
}

// Each change is logged before it is made, so that it can be taken back from last to first.
void Swap::swapIn(const Journal& journal, const Crossings& crossings, const std::function<void()>& save,
                  const InstallContext& context) {
    std::vector<const Journal::Step*> moved;
    try {
        for (const Journal::Step& step : journal.steps) {
            if (step.aside) {
                context.throwIfStopped();
                files_.move(step.target, *step.aside);
            }
            moved.push_back(&step);
            if (step.bundle) {
                context.throwIfStopped();
                files_.rename(*step.bundle, step.target);
            }
        }
        // On disk before the record names the result.
        syncSwapFolders(files_, journal, old(), true);
        save();
    } catch (...) {
        takeBack(std::current_exception(), moved, journal, crossings);
    }
}

void Swap::takeBack(std::exception_ptr error, const std::vector<const Journal::Step*>& moved,
                    const Journal& journal, const Crossings& crossings) {
    std::vector<std::string> kept = undo(moved);
    dropCrossings(journal, crossings);
    try {
        syncSwapFolders(files_, journal, old(), false);
    } catch (...) {
        // Then the journal stays, and recovery takes the change back again and flushes it.
        keep_ = true;
    }
    if (kept.empty()) {
        std::rethrow_exception(error);
    }
    // Left as it is, since the error tells the user where the earlier bundles lie. Without its journal,
    // recovery leaves the folder alone while "old" holds something.
    try {
        files_.remove(Journal::fileIn(staging_));
    } catch (...) {
        // Then recovery takes the change back at the next apply, which ends the same way or better.
    }
    keep_ = true;
    throw InstallError::notRestored(error, old(), std::move(kept));
}

std::vector<std::string> Swap::undo(const std::vector<const Journal::Step*>& moved) const {
    std::vector<std::string> kept;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const Journal::Step& step = **it;
        try {
            // Only the bundle this swap moved in goes; whatever else is at the target now is not ours.
            if (placedBy(files_, step)) {
                files_.remove(step.target);
            }
        } catch (...) {
            kept.push_back(step.target.string());
            continue;
        }
        if (step.aside) {
            try {
                files_.move(*step.aside, step.target);
            } catch (...) {
                kept.push_back(step.target.string());
            }
        }
    }
    return kept;
}

} // namespace vorlanti
