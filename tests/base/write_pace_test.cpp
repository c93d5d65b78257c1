#include "base/write_pace.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace vorlanti {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Several threads writing at once add up to the rate.
TEST(WritePace, WritesTogetherKeepToTheRate) {
    WritePace pace;
    pace.setRate(16u << 20);
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 8; ++i)
                pace.take(256 << 10);
        });
    for (std::thread& writer : writers)
        writer.join();
    // 8 MiB at 16 MiB/s: half a second, less what may run ahead of the rate (well under 0.2 s).
    EXPECT_GE(Clock::now() - start, 300ms);
}

// Without a rate nothing waits, and dropping the rate (the install ends, the helper quits) lets a waiting
// write go at once. At 1 KiB/s each of these writes would otherwise wait for a quarter of an hour.
TEST(WritePace, WithoutARateNothingWaits) {
    WritePace pace;
    auto unpaced = std::async(std::launch::async, [&] { pace.take(std::size_t(1) << 40); });
    EXPECT_EQ(unpaced.wait_for(10s), std::future_status::ready);

    pace.setRate(1024);
    pace.take(1 << 20);
    auto waiting = std::async(std::launch::async, [&] { pace.take(1 << 20); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    pace.setRate(std::nullopt);
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

} // namespace
} // namespace vorlanti
