#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vorlanti {

// Makes copies on a few threads of its own, in the order given, while the caller does other work, and tells
// the caller of every copy that was refused as soon as it is known. A copy is `copy(item, checkpoint)`, which
// says whether it was kept and calls `checkpoint` now and then, which throws Cancelled once the copies are
// stopped or abandoned. Leaving the scope abandons what has not begun and waits for what has.
class CopiesAtOnce {
public:
    using Copy = std::function<bool(std::size_t item, const std::function<void()>& checkpoint)>;

    CopiesAtOnce(std::vector<std::size_t> order, Copy copy, std::stop_token stop);
    CopiesAtOnce(const CopiesAtOnce&) = delete;
    CopiesAtOnce& operator=(const CopiesAtOnce&) = delete;
    ~CopiesAtOnce();

    // Waits for refused copies and returns those refused since the last call; empty once every copy is
    // made. Rethrows the first error a copy threw (Cancelled after a stop).
    std::vector<std::size_t> refused();

private:
    void work();
    void checkpoint() const;

    std::vector<std::size_t> order_;
    Copy copy_;
    std::stop_token stop_;
    std::atomic<std::size_t> next_ = 0;
    std::atomic<bool> abandoned_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> refused_;
    std::exception_ptr error_;
    std::size_t finished_ = 0; // threads done with the order
    std::vector<std::thread> threads_;
};

} // namespace vorlanti
