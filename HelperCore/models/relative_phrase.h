#pragma once

#include <chrono>
#include <string>

namespace vorlanti {

// `when` worded relative to `now` in the largest calendar unit that fits, counted whole ("5 minutes ago",
// "1 week ago", "in 2 hours" for a time ahead, as after the clock was set back). Always a number: never
// "yesterday". The language is English, like every other text of the application, written the way the
// user's region writes numbers; units are counted in the system's time zone.
std::string relativePhrase(std::chrono::system_clock::time_point when,
                           std::chrono::system_clock::time_point now);

// The same in the given locale and time zone (ICU identifiers such as "en_US" and "UTC"), for callers that
// must not depend on the machine's settings. Throws std::runtime_error when ICU cannot provide either.
std::string relativePhrase(std::chrono::system_clock::time_point when,
                           std::chrono::system_clock::time_point now, const std::string& locale,
                           const std::string& timeZone);

} // namespace vorlanti
