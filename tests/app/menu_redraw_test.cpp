#include "app/fakes.h"
#include "menu_redraw.h"

#include <gtest/gtest.h>

namespace vorlanti {
namespace {

using namespace std::chrono_literals;
using namespace test;

struct Redraw {
    FakeStatusItem item;
    ManualClock clock;
    std::optional<Clock::Time> lastChecked;
    MenuRedraw redraw{item, clock, [this] {
                          return StatusMenu::State{.standing = Standing::signedIn(),
                                                   .lastChecked = lastChecked,
                                                   .now = clock.now()};
                      }};
};

TEST(MenuRedraw, InViewItFollowsTheAgeingCheckLineAndOutOfViewNothingIsTimed) {
    Redraw r;
    r.lastChecked = r.clock.now();
    r.redraw.changed();
    EXPECT_EQ(r.item.refreshes, 1);
    EXPECT_EQ(r.clock.pending(), 0u);

    r.redraw.opened(true);
    EXPECT_EQ(r.item.refreshes, 2); // at once, whenever it was last drawn
    EXPECT_EQ(r.clock.pending(), 1u);
    // Within the first minute the line changes every second; past it, once a minute.
    r.clock.advance(5s);
    EXPECT_EQ(r.item.refreshes, 7);
    r.clock.advance(2min);
    const int refreshes = r.item.refreshes;
    r.clock.advance(59s);
    EXPECT_EQ(r.item.refreshes, refreshes + 1);
    // A change while in view draws at once and keeps one timer.
    r.redraw.changed();
    EXPECT_EQ(r.item.refreshes, refreshes + 2);
    EXPECT_EQ(r.clock.pending(), 1u);

    r.redraw.opened(false);
    EXPECT_EQ(r.clock.pending(), 0u);
    r.clock.advance(10min);
    EXPECT_EQ(r.item.refreshes, refreshes + 2);
}

TEST(MenuRedraw, WithoutACheckLineNothingIsTimedInView) {
    Redraw r;
    r.redraw.opened(true);
    EXPECT_EQ(r.item.refreshes, 1);
    EXPECT_EQ(r.clock.pending(), 0u);
}

} // namespace
} // namespace vorlanti
