#pragma once

#include "base/write_pace.h"
#include "desktop.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorlanti {

// Installs gently while a music program is open: all of an install's disk writes together are held to a rate
// well under what the disk takes, so that a program streaming from the disk keeps its reads on time. Whether
// one is open is looked at as the install goes (never on the interface thread), so a program opened or closed
// during a long install changes the pace within moments.
class GentleInstalls {
public:
    // The rate while a music program is open, unless the settings give another.
    static constexpr std::uint64_t defaultRate = 32ull << 20;
    // The settings key of that rate, in MiB per second.
    static constexpr const char* rateKey = "gentleWriteRate";

    explicit GentleInstalls(RunningApps& running);

    void setRate(std::uint64_t bytesPerSecond);
    // The rate a settings text gives ("32", MiB per second), or none when it is not a whole number above 0.
    static std::optional<std::uint64_t> rateOf(const std::string& text);

    // What an install's writes wait at.
    const std::shared_ptr<WritePace>& pace() const { return pace_; }

    // Called as the install reports its progress, on the thread doing it: looks at the running programs when
    // it has not for a while, paces the writes accordingly, and answers the open music programs the writes
    // are paced for (none when they are not).
    std::vector<std::string> look();
    // The install is over: pacing off, so nothing waits.
    void end();
    // The application ends: pacing off for good, and the running programs are never looked at again (work
    // still winding down on the pool may outlive the seam). Waits for a look under way, a few milliseconds.
    void close();

private:
    std::mutex looking_; // held across a look at the running programs, so that close() can end them
    RunningApps* running_;
    const std::shared_ptr<WritePace> pace_ = std::make_shared<WritePace>();

    std::mutex mutex_;
    std::uint64_t rate_ = defaultRate;
    std::optional<std::chrono::steady_clock::time_point> looked_;
    bool closed_ = false;
    std::vector<std::string> open_;
};

} // namespace vorlanti
