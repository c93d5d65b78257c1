#include "models/relative_phrase.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <utility>

namespace vorlanti {

namespace {

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status))
        throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

UDate icuDate(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    return static_cast<UDate>(floor<milliseconds>(time).time_since_epoch().count());
}

std::string phrase(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now,
                   const icu::Locale& locale, std::unique_ptr<icu::TimeZone> zone) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes the zone over.
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.release(), locale, status));
    check(status, "calendar");

    // Walking from `when` towards `now` unit by unit, largest first: the first unit with a whole count is
    // the one that fits. fieldDifference moves the calendar on by what it counted, so a zero count leaves it
    // where it was for the next, smaller unit.
    constexpr std::array<std::pair<UCalendarDateFields, URelativeDateTimeUnit>, 7> units{{
        {UCAL_YEAR, UDAT_REL_UNIT_YEAR},
        {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
        {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK},
        {UCAL_DATE, UDAT_REL_UNIT_DAY},
        {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},
        {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
        {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
    }};
    calendar->setTime(icuDate(when), status);
    check(status, "calendar");
    int32_t count = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& [field, relativeUnit] : units) {
        count = calendar->fieldDifference(icuDate(now), field, status);
        check(status, "calendar");
        unit = relativeUnit;
        if (count != 0)
            break;
    }

    icu::RelativeDateTimeFormatter formatter(locale, status);
    check(status, "relative date formatter");
    // A past time has a negative offset. Under a second ago counts as "0 seconds ago", not "in 0 seconds":
    // ICU reads the sign of a negative zero.
    const double offset = count == 0 ? -0.0 : -static_cast<double>(count);
    icu::UnicodeString text;
    formatter.formatNumeric(offset, unit, text, status);
    check(status, "relative date formatter");
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::string relativePhrase(std::chrono::system_clock::time_point when,
                           std::chrono::system_clock::time_point now) {
    // The application speaks English only; the user's region still decides how numbers look.
    const icu::Locale locale("en", icu::Locale::getDefault().getCountry());
    return phrase(when, now, locale, std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault()));
}

std::string relativePhrase(std::chrono::system_clock::time_point when,
                           std::chrono::system_clock::time_point now, const std::string& locale,
                           const std::string& timeZone) {
    const icu::Locale chosen(locale.c_str());
    if (chosen.isBogus())
        throw std::runtime_error("unknown locale " + locale);
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // ICU answers an unknown identifier with a zone of its own rather than an error.
    if (!zone || *zone == icu::TimeZone::getUnknown())
        throw std::runtime_error("unknown time zone " + timeZone);
    return phrase(when, now, chosen, std::move(zone));
}

} // namespace vorlanti
