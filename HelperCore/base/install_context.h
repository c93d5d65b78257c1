#pragma once

#include "base/cancelled.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace vorlanti {

// How far one plug-in's install has come, for the line the menu and the status window show while it runs.
struct InstallProgress {
    enum class Phase { downloading, unpacking };

    std::string pluginName;
    Phase phase = Phase::downloading;
    // Bytes downloaded, or bytes unpacked.
    std::uint64_t done = 0;
    // The whole, where it is known.
    std::optional<std::uint64_t> total;

    bool operator==(const InstallProgress&) const = default;
};

// What long work carries down to every loop that may run for a while (the download, each unzip thread, the
// hashing, the moves): the caller's stop request and where to tell how far it has come. Both may be empty;
// copies share the stop state.
struct InstallContext {
    std::stop_token stop;
    std::function<void(const InstallProgress&)> progress;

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
