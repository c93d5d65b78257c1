/*
 * Limits installs' disk writes while a music program is open, through one shared pace. look() sets
 * or lifts the limit from the running programs; end() and close() lift it. looking_ is taken
 * before mutex_, never while holding it.
 */
#include "gentle_installs.h"

#include "diagnostics.h"
#include "models/music_programs.h"

#include <charconv>

namespace vorlanti {

namespace {

// Reading /proc costs a few milliseconds; a program opened meanwhile gets its pace this much later at most.
constexpr auto lookEvery = std::chrono::seconds(2);

} // namespace

GentleInstalls::GentleInstalls(RunningApps& running) : running_(&running) {}

void GentleInstalls::setRate(std::uint64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    rate_ = bytesPerSecond;
    // While pacing is off the rate is only kept, for a later look to apply.
    if (pace_->rate())
        pace_->setRate(rate_);
}

std::optional<std::uint64_t> GentleInstalls::rateOf(const std::string& text) {
    std::uint64_t mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    // The end test refuses "32x", and the cap keeps the shift from overflowing; "32" gives
    // 33554432.
    if (error != std::errc() || end != text.data() + text.size() || mebibytes == 0 || mebibytes > (1u << 20))
        return std::nullopt;
    return mebibytes << 20;
}

std::vector<std::string> GentleInstalls::look() {
    std::lock_guard looking(looking_);
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (closed_ || (looked_ && now - *looked_ < lookEvery))
        return open_;
    looked_ = now;
    // Unlocked so that setRate() and end() need not wait for the listing.
    lock.unlock();
    std::vector<std::string> open = MusicPrograms::open(running_->list());
    lock.lock();
    // close() may have run meanwhile; pacing must then stay off.
    if (closed_)
        return {};
    if (open != open_) {
        qCInfo(installLog) << (open.empty() ? "no music program is open: installing at full speed"
                                            : "a music program is open: installing gently");
    }
    open_ = std::move(open);
    pace_->setRate(open_.empty() ? std::nullopt : std::optional(rate_));
    return open_;
}

void GentleInstalls::end() {
    std::lock_guard lock(mutex_);
    pace_->setRate(std::nullopt);
    // Lets the next install look at once.
    looked_.reset();
    open_.clear();
}

void GentleInstalls::close() {
    {
        // Released before the wait below: a look under way needs mutex_ again to finish, so
        // keeping it would deadlock.
        std::lock_guard lock(mutex_);
        closed_ = true;
        pace_->setRate(std::nullopt);
        open_.clear();
    }
    // A look under way ends before the seam may go.
    std::lock_guard looking(looking_);
}

} // namespace vorlanti
