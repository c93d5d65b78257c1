#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vorlanti {

// A handle on something a Clock will call later. Cancelling it (or dropping the handle) makes sure the call
// never comes; the clock only looks at a shared flag, so a handle may outlive its clock and the other way
// round.
class Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept {
        if (this != &other) {
            cancel();
            cancelled_ = std::move(other.cancelled_);
        }
        return *this;
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    void cancel() {
        if (cancelled_) {
            *cancelled_ = true;
        }
    }

private:
    std::shared_ptr<bool> cancelled_;
};

// Time as the application sees it: the wall clock for "when" and timers on the main thread for "later". Tests
// give a clock they move by hand, so nothing in them waits for real time to pass.
class Clock {
public:
    using Time = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    virtual Time now() const = 0;
    // Calls `fire` once on the main thread when `delay` has passed.
    virtual Timer after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Calls `fire` on the main thread each time `period` has passed, the first time one period from now.
    virtual Timer every(std::chrono::milliseconds period, std::function<void()> fire) = 0;
};

} // namespace vorlanti
