// Placing several plug-ins: their downloads at once, their swaps one at a time.

#include "base/install_error.h"
#include "install/error_text.h"
#include "install/installer.h"
#include "swap/swap.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace vorlanti {

namespace {

// At most this many plug-ins are fetched at once, on as many threads; and staged plug-ins waiting for their
// swap, each holding its staging folder, are at most twice as many.
constexpr std::size_t mostAtOnce = 4;
constexpr std::size_t mostAhead = 2 * mostAtOnce;

} // namespace

bool Installer::placeInOrder(const std::vector<const HeldPlugin*>& order, InstallRecord& record,
                             Outcome& outcome, const InstallContext& context) const {
    // What each plug-in's staging came to, filled by the staging threads in any order and taken in order.
    struct Slot {
        std::optional<Staged> staged;
        std::exception_ptr error;
        bool done = false;
    };
    std::vector<Slot> slots(order.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;    // the next plug-in to stage
    std::size_t swapped = 0; // plug-ins whose turn to swap has passed
    bool ending = false;
    std::atomic<std::size_t> front = 0; // the plug-in whose turn it is

    const InstallRecord earlier = record; // each plug-in's own entry, which only its own swap changes
    const auto stageAll = [&] {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock,
                             [&] { return ending || next >= order.size() || next < swapped + mostAhead; });
                if (ending || next >= order.size())
                    return;
                i = next++;
            }
            // The progress line follows one plug-in at a time: the next to be swapped in.
            InstallContext staging{.stop = context.stop};
            if (context.progress) {
                staging.progress = [&, i](const InstallProgress& progress) {
                    if (front.load() == i)
                        context.progress(progress);
                };
            }
            Slot slot;
            try {
                slot.staged.emplace(stage(*order[i], earlier, staging));
            } catch (...) {
                slot.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                slot.done = true;
                slots[i] = std::move(slot);
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const auto endAll = [&] {
        {
            std::lock_guard lock(mutex);
            ending = true;
        }
        changed.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    };
    for (std::size_t t = 0; t < std::min(mostAtOnce, order.size()); ++t) {
        try {
            threads.emplace_back(stageAll);
        } catch (const std::system_error&) {
            break; // fewer threads to be had: fewer stage at once
        }
    }
    if (threads.empty()) {
        threads.emplace_back(stageAll);
    }

    bool stopped = false;
    for (std::size_t i = 0; i < order.size() && !stopped; ++i) {
        const HeldPlugin& plugin = *order[i];
        Slot slot;
        front = i;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slots[i].done; });
            slot = std::move(slots[i]);
        }
        try {
            if (slot.error) {
                std::rethrow_exception(slot.error);
            }
            Installed installed = swapIn(
                plugin, *slot.staged, record,
                [&](const Installed& entry) {
                    InstallRecord updated = record;
                    updated.insert_or_assign(plugin.pluginId, entry);
                    writeRecord(updated);
                },
                context);
            record.insert_or_assign(plugin.pluginId, std::move(installed));
            outcome.changed.push_back(plugin.displayName());
            outcome.placed.push_back(plugin.buildId);
        } catch (...) {
            if (stoppedHere(context)) {
                stopped = true;
            } else {
                outcome.failed.push_back(plugin.displayName());
                outcome.reasons.push_back(plugin.displayName() + ": " + errorText(std::current_exception()));
            }
        }
        slot.staged.reset(); // its staging folder goes now, not with the last plug-in's
        {
            std::lock_guard lock(mutex);
            swapped = i + 1;
        }
        changed.notify_all();
    }
    endAll();
    return !stopped;
}

} // namespace vorlanti
