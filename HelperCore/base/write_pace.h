#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vorlanti {

// Holds all the writes that share it to one rate together, while a rate is set: each write waits its turn,
// so that several threads writing at once still add up to the rate. Without a rate, writes go at once. Safe
// to use from any thread; the rate may change while writes wait, and dropping it lets them all go.
class WritePace {
public:
    // Bytes per second from now on, or none for no pacing.
    void setRate(std::optional<std::uint64_t> bytesPerSecond);
    std::optional<std::uint64_t> rate() const;

    // Waits until `bytes` more fit the rate.
    void take(std::size_t bytes);

private:
    using Clock = std::chrono::steady_clock;

    mutable std::mutex mutex_;
    std::optional<std::uint64_t> rate_;
    // When the writes let through so far have had their time at the rate.
    Clock::time_point due_{};
    // Bumped at every change of rate, so that a wait for the old one ends.
    std::uint64_t generation_ = 0;
};

} // namespace vorlanti
