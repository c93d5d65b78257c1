#include "install/copies_at_once.h"

#include "base/cancelled.h"

#include <algorithm>
#include <system_error>

namespace vorlanti {

namespace {

// Copies from the bundle in place read one disk and write another place on it: a few at once keep both
// busy through the small files, more only queue.
constexpr std::size_t mostAtOnce = 4;

} // namespace

CopiesAtOnce::CopiesAtOnce(std::vector<std::size_t> order, Copy copy, std::stop_token stop)
    : order_(std::move(order)), copy_(std::move(copy)), stop_(std::move(stop)) {
    for (std::size_t t = 0; t < std::min(mostAtOnce, order_.size()); ++t) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break; // fewer threads to be had: fewer copy at once, or the caller does
        }
    }
}

CopiesAtOnce::~CopiesAtOnce() {
    abandoned_ = true;
    for (std::thread& thread : threads_)
        thread.join();
}

void CopiesAtOnce::checkpoint() const {
    if (abandoned_ || stop_.stop_requested())
        throw Cancelled();
}

void CopiesAtOnce::work() {
    for (;;) {
        const std::size_t next = next_.fetch_add(1);
        if (next >= order_.size() || abandoned_)
            break;
        try {
            checkpoint();
            if (!copy_(order_[next], [this] { checkpoint(); })) {
                std::lock_guard lock(mutex_);
                refused_.push_back(order_[next]);
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!error_)
                error_ = std::current_exception();
            abandoned_ = true;
            break;
        }
    }
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_all();
}

std::vector<std::size_t> CopiesAtOnce::refused() {
    if (threads_.empty() && next_ < order_.size())
        work(); // no thread of its own to be had: the copies are made here
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !refused_.empty() || error_ || finished_ >= threads_.size(); });
    if (error_) {
        abandoned_ = true;
        std::rethrow_exception(error_);
    }
    std::vector<std::size_t> refused;
    refused.swap(refused_);
    return refused;
}

} // namespace vorlanti
