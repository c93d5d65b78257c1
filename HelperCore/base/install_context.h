#pragma once

#include "base/cancelled.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vorlanti {

class WritePace;

// How far one plug-in's install has come, for the line the menu and the status window show while it runs.
struct InstallProgress {
    enum class Phase { downloading, unpacking };

    std::string pluginName;
    Phase phase = Phase::downloading;
    // Bytes downloaded, or bytes unpacked.
    std::uint64_t done = 0;
    // The whole, where it is known.
    std::optional<std::uint64_t> total;
    // The open music programs that the install's writes are paced for, in the order they are named; empty
    // when they are not paced.
    std::vector<std::string> gentlyFor;

    bool operator==(const InstallProgress&) const = default;
};

// What long work carries down to every loop that may run for a while (the download, each unzip thread, the
// hashing, the moves): the caller's stop request and where to tell how far it has come. Both may be empty;
// copies share the stop state.
struct InstallContext {
    std::stop_token stop;
    std::function<void(const InstallProgress&)> progress;
    // Where every disk write of the work waits its turn while a music program is open; none: not paced.
    std::shared_ptr<WritePace> pace;
    // On a metered connection: a plug-in whose downloads come to more bytes than this waits for an unmetered
    // one. None: every download goes.
    std::optional<std::uint64_t> deferAbove;

    bool stopRequested() const { return stop.stop_requested(); }
    // Ends the work with Cancelled once a stop was asked for.
    void throwIfStopped() const {
        if (stop.stop_requested()) {
            throw Cancelled();
        }
    }
    void report(const InstallProgress& now) const {
        if (progress) {
            progress(now);
        }
    }
};

} // namespace vorlanti
