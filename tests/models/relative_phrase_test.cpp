#include "models/relative_phrase.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace vorlanti {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Midday, 15 March 2024, UTC: far from any month or year end unless a case goes there on purpose.
const system_clock::time_point now = sys_days{2024y / March / 15} + 12h;

TEST(RelativePhrase, LargestWholeUnitThatFits) {
    struct Case {
        system_clock::duration ago;
        const char* phrase;
    };
    const Case cases[] = {
        {0s, "0 seconds ago"},
        {999ms, "0 seconds ago"},
        {1s, "1 second ago"},
        {59s, "59 seconds ago"},
        {60s, "1 minute ago"},
        {119s, "1 minute ago"},
        {59min + 59s, "59 minutes ago"},
        {1h, "1 hour ago"},
        {23h + 59min, "23 hours ago"},
        {24h, "1 day ago"},
        {days(6) + 23h, "6 days ago"},
        {days(7), "1 week ago"},
        {days(13), "1 week ago"},
        {days(14), "2 weeks ago"},
        // 15 February to 15 March is one calendar month, though only 29 days in 2024.
        {days(28), "4 weeks ago"},
        {days(29), "1 month ago"},
        {days(366) - 1s, "11 months ago"},
        // 15 March 2023 to 15 March 2024 crosses 29 February: 366 days.
        {days(366), "1 year ago"},
        {days(3 * 365 + 1), "3 years ago"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relativePhrase(now - c.ago, now, "en_US", "UTC"), c.phrase) << c.ago.count();
}

TEST(RelativePhrase, ATimeAheadOfNowReadsAsFuture) {
    EXPECT_EQ(relativePhrase(now + 90s, now, "en_US", "UTC"), "in 1 minute");
    EXPECT_EQ(relativePhrase(now + 2h, now, "en_US", "UTC"), "in 2 hours");
}

TEST(RelativePhrase, DaysFollowTheCalendarOfTheTimeZone) {
    // Berlin moves its clocks on in the night to 31 March 2024, so 23:00 on the 30th to 23:00 on the 31st is
    // one calendar day there but only 23 hours.
    const system_clock::time_point before = sys_days{2024y / March / 30} + 22h;
    EXPECT_EQ(relativePhrase(before, before + 23h, "en_US", "Europe/Berlin"), "1 day ago");
    EXPECT_EQ(relativePhrase(before, before + 23h, "en_US", "UTC"), "23 hours ago");
}

TEST(RelativePhrase, DefaultSpeaksEnglish) {
    EXPECT_EQ(relativePhrase(now - 5min, now), "5 minutes ago");
}

TEST(RelativePhrase, RefusesAnUnknownTimeZone) {
    EXPECT_THROW(relativePhrase(now, now, "en_US", "Nowhere/Else"), std::runtime_error);
}

} // namespace
} // namespace vorlanti
