#include "base/write_pace.h"

#include <algorithm>
#include <thread>

namespace vorlanti {

namespace {

using namespace std::chrono_literals;

// Writes may run this far ahead of the rate, so that a short burst does not wait for nothing.
constexpr auto ahead = 50ms;
// A waiting write looks at the rate this often, so that a change (pacing off at the end, say) reaches it.
constexpr auto slice = 50ms;

} // namespace

void WritePace::setRate(std::optional<std::uint64_t> bytesPerSecond) {
    std::lock_guard lock(mutex_);
    if (bytesPerSecond == 0)
        bytesPerSecond = 1;
    if (rate_ != bytesPerSecond) {
        rate_ = bytesPerSecond;
        due_ = Clock::now();
        ++generation_;
    }
}

std::optional<std::uint64_t> WritePace::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

void WritePace::take(std::size_t bytes) {
    Clock::time_point start;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!rate_)
            return;
        const auto now = Clock::now();
        start = std::max(due_, now - ahead);
        const auto share =
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(*rate_));
        due_ = start + std::chrono::duration_cast<Clock::duration>(share);
        generation = generation_;
    }
    // This write goes once the writes before it have had their time.
    for (;;) {
        const auto now = Clock::now();
        if (now + ahead >= start)
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(start - ahead - now, slice));
        std::lock_guard lock(mutex_);
        if (generation_ != generation)
            return;
    }
}

} // namespace vorlanti
