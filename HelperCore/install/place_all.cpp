// Placing several plug-ins: their downloads at once, their swaps one at a time.

#include "base/install_error.h"
#include "install/error_text.h"
#include "install/installer.h"
#include "swap/swap.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vorlanti {

namespace {

// At most this many plug-ins are fetched at once, on as many threads; and staged plug-ins waiting for their
// swap, each holding its staging folder, are at most twice as many.
constexpr std::size_t mostAtOnce = 4;
constexpr std::size_t mostAhead = 2 * mostAtOnce;

// Stages plug-ins ahead of their swaps on threads of its own, in their order: a plug-in is staged only while
// fewer than `mostAhead` staged ones wait for their turn. What each staging came to waits in its slot, filled
// in any order and taken in order; the progress line follows the plug-in whose turn it is.
template <typename Staged>
class StagingAhead {
public:
    using Stage = std::function<Staged(std::size_t, const InstallContext&)>;

    // What one plug-in's staging came to.
    struct Slot {
        std::optional<Staged> staged;
        std::exception_ptr error;
        bool done = false;
    };

    StagingAhead(std::size_t count, Stage stage, const InstallContext& context)
        : slots_(count), stage_(std::move(stage)), context_(context) {
        for (std::size_t t = 0; t < std::min(mostAtOnce, count); ++t) {
            try {
                threads_.emplace_back([this] { stageAll(); });
            } catch (const std::system_error&) {
                break; // fewer threads to be had: fewer stage at once
            }
        }
        if (threads_.empty()) {
            threads_.emplace_back([this] { stageAll(); });
        }
    }

    StagingAhead(const StagingAhead&) = delete;
    StagingAhead& operator=(const StagingAhead&) = delete;
    ~StagingAhead() { end(); }

    // Waits for the i-th plug-in's staging; from now on the progress line is its.
    Slot take(std::size_t i) {
        front_ = i;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slots_[i].done; });
        return std::move(slots_[i]);
    }

    // The i-th plug-in's turn has passed, and with it its staging folder: one more may stage.
    void passed(std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            swapped_ = i + 1;
        }
        changed_.notify_all();
    }

    // Stages nothing more, and waits for what is being staged.
    void end() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    // One thread's work: the next plug-in to stage, while there is one and room ahead for it.
    void stageAll() {
        for (;;) {
            std::size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(
                    lock, [&] { return ending_ || next_ >= slots_.size() || next_ < swapped_ + mostAhead; });
                if (ending_ || next_ >= slots_.size())
                    return;
                i = next_++;
            }
            Slot slot;
            try {
                slot.staged.emplace(stage_(i, toldFor(i)));
            } catch (...) {
                slot.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                slot.done = true;
                slots_[i] = std::move(slot);
            }
            changed_.notify_all();
        }
    }

    // The caller's context for the i-th plug-in's staging, its progress told only while its turn has come.
    InstallContext toldFor(std::size_t i) const {
        InstallContext staging{.stop = context_.stop};
        if (context_.progress) {
            staging.progress = [this, i](const InstallProgress& progress) {
                if (front_.load() == i)
                    context_.progress(progress);
            };
        }
        return staging;
    }

    std::vector<Slot> slots_;
    Stage stage_;
    const InstallContext& context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;    // the next plug-in to stage
    std::size_t swapped_ = 0; // plug-ins whose turn to swap has passed
    bool ending_ = false;
    std::atomic<std::size_t> front_ = 0; // the plug-in whose turn it is
    std::vector<std::thread> threads_;
};

} // namespace

bool Installer::placeInOrder(const std::vector<const HeldPlugin*>& order, InstallRecord& record,
                             Outcome& outcome, const InstallContext& context) const {
    const InstallRecord earlier = record; // each plug-in's own entry, which only its own swap changes
    StagingAhead<Staged> ahead(
        order.size(),
        [&](std::size_t i, const InstallContext& staging) { return stage(*order[i], earlier, staging); },
        context);
    bool stopped = false;
    for (std::size_t i = 0; i < order.size() && !stopped; ++i) {
        auto slot = ahead.take(i);
        stopped = !swapInTurn(*order[i], slot.staged, slot.error, record, outcome, context);
        slot.staged.reset(); // its staging folder goes now, not with the last plug-in's
        ahead.passed(i);
    }
    ahead.end();
    return !stopped;
}

bool Installer::swapInTurn(const HeldPlugin& plugin, std::optional<Staged>& staged,
                           const std::exception_ptr& error, InstallRecord& record, Outcome& outcome,
                           const InstallContext& context) const {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
        Installed installed = swapIn(
            plugin, *staged, record,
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
            return false;
        }
        outcome.failed.push_back(plugin.displayName());
        outcome.reasons.push_back(plugin.displayName() + ": " + errorText(std::current_exception()));
    }
    return true;
}

} // namespace vorlanti
