/*
 * Drives a ProgressRelay under a manual clock and checks which report it shows and how often it
 * announces a change. Reports come from the test's thread and from another one, and pumpUntil runs
 * the event loop before the results are read.
 */
#include "app/parts.h"
#include "progress_relay.h"

#include <gtest/gtest.h>
#include <thread>

namespace vorlanti {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr std::uint64_t MB = 1'000'000;

InstallProgress downloaded(std::uint64_t done) {
    return {.pluginName = "Driftwood Delay",
            .phase = InstallProgress::Phase::downloading,
            .done = done,
            .total = 1'200 * MB};
}

struct Relay {
    Relay() { qt(); }
    ManualClock clock;
    Diagnostics diagnostics;
    int changes = 0;
    // Declared last, so the counter and clock its callback and constructor use exist before it and
    // outlive it. The pointer lets a test destroy the relay early.
    std::unique_ptr<ProgressRelay> relay =
        std::make_unique<ProgressRelay>(clock, diagnostics, [this] { ++changes; });
};

TEST(ProgressRelay, OnlyAnOpenRelayCarriesReportsAndItsLineGoesWhenItCloses) {
    Relay r;
    r.relay->report(downloaded(1 * MB));
    pumpUntil();
    EXPECT_EQ(r.relay->installing(), std::nullopt);

    r.relay->open();
    std::thread([&] { r.relay->report(downloaded(340 * MB)); }).join();
    pumpUntil();
    EXPECT_EQ(r.relay->installing(), downloaded(340 * MB));
    EXPECT_EQ(r.changes, 1);
    // One that reads the same wakes nobody; a new line waits out its quarter second.
    r.relay->report(downloaded(340 * MB + 999));
    r.relay->report(downloaded(350 * MB));
    pumpUntil();
    EXPECT_EQ(r.changes, 1);
    r.clock.advance(250ms);
    EXPECT_EQ(r.relay->installing(), downloaded(350 * MB));
    EXPECT_EQ(r.changes, 2);

    r.relay->close();
    EXPECT_EQ(r.relay->installing(), std::nullopt);
    r.relay->report(downloaded(400 * MB));
    // One second is four of the 250 ms waits, so a line still held back at the close would have
    // come out by now.
    r.clock.advance(1s);
    pumpUntil();
    EXPECT_EQ(r.relay->installing(), std::nullopt);
    EXPECT_EQ(r.changes, 2);
}

TEST(ProgressRelay, WorkThatOutlivesTheRelayReportsIntoNothing) {
    Relay r;
    r.relay->open();
    // Taken while the relay still exists, then called after reset() has destroyed it.
    const auto report = r.relay->reporter();
    r.relay.reset();
    report(downloaded(1 * MB)); // would reach freed memory, which the sanitizer would see
    pumpUntil();
    EXPECT_EQ(r.changes, 0);
}

} // namespace
} // namespace vorlanti
