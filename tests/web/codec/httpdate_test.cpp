/*
 * Checks conversion between time_t values and HTTP date text in both directions. Formatting is
 * compared with fixed strings and with the C library, parsing with three accepted layouts and a
 * list of refused ones, and a round trip ties the two together. The parser takes the current time
 * as an argument, because a date with a two-digit year has no century of its own. The tests pass
 * fixed times for it, so results do not depend on the day they run.
 */
#include "web/codec/httpdate.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// timegm reads the fields as UTC whatever the time zone of the machine, which mktime would not.
// Callers give the month from 1 and the full year: utc(2000, 2, 29) sets tm_mon to 1 and tm_year
// to 100.
std::time_t utc(int y, int mon, int d, int h = 0, int m = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Fifty years on from this is noon on 22 December 2076, in the middle of a day, so the window
// tests can go one second past the limit and stay within the same two-digit year.
const std::time_t kNow = utc(2026, 12, 22, 12, 0, 0);

TEST(HttpDate, Formats) {
    EXPECT_EQ(web::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(web::formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(web::formatHttpDate(utc(2000, 2, 29, 23, 59, 59)), "Tue, 29 Feb 2000 23:59:59 GMT");
    // This is 2^31 seconds, one more than a signed 32-bit count can hold.
    EXPECT_EQ(web::formatHttpDate(utc(2038, 1, 19, 3, 14, 8)), "Tue, 19 Jan 2038 03:14:08 GMT");
    // A time before 1970 must round down to the previous day: -1 is the last second of day -1, not
    // a negative second of day 0.
    EXPECT_EQ(web::formatHttpDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    // 2100 divides by 100 but not by 400, so it has no 29 February.
    EXPECT_EQ(web::formatHttpDate(utc(2100, 3, 1)), "Mon, 01 Mar 2100 00:00:00 GMT");
    // Against the C library over two and a half centuries.
    for (std::time_t t = utc(1900, 1, 1); t < utc(2150, 1, 1); t += 86400 * 3 + 3671) {
        // The step is 3 days, 1 hour, 1 minute and 11 seconds, so the weekday and each part of the
        // clock time keep changing along the way.
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[64];
        // The names from %a and %b follow the locale. They are the English ones as long as the
        // process stays in the "C" locale it starts in.
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_EQ(web::formatHttpDate(t), buf) << t;
    }
}

TEST(HttpDate, ParsesTheThreeForms) {
    struct Case {
        std::string text;
        std::time_t t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Wed Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 23:59:59 GMT", utc(2000, 2, 29, 23, 59, 59)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        // The day name is not checked against the date.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
    };
    // Two-digit 94 has to come out as 1994 here, since 2094 would be 68 years after kNow.
    for (const auto& c : cases) {
        auto t = web::parseHttpDate(c.text, kNow);
        // Stops the test before the next line reads a result that holds no time.
        ASSERT_TRUE(t.has_value()) << c.text;
        EXPECT_EQ(*t, c.t) << c.text;
    }
}

TEST(HttpDate, RoundTrips) {
    // Starts at 1 January 1969, so negative times are covered too. Each step is 11 days, 10 hours,
    // 36 minutes and 15 seconds.
    for (std::time_t t = -86400 * 365; t < utc(2200, 1, 1); t += 987654 + 321) {
        std::string s = web::formatHttpDate(t);
        EXPECT_EQ(web::parseHttpDate(s, kNow), t) << s;
    }
}

// Most strings differ from an accepted one in a single place: letter case, digit count, blanks,
// zone, a clock field out of range, or a day its month lacks. Parsing is exact, with no trimming
// at either end.
TEST(HttpDate, RefusesInvalidDates) {
    for (std::string s : {
             "",
             "Sun, 06 Nov 1994 08:49:37",
             "Sun, 06 Nov 1994 08:49:37 UTC",
             "Sun, 06 Nov 1994 08:49:37 gmt",
             "sun, 06 Nov 1994 08:49:37 GMT",
             "Sun, 06 nov 1994 08:49:37 GMT",
             "Sun, 06 November 1994 08:49:37 GMT",
             "Sun, 6 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 94 08:49:37 GMT",
             "Sun, 06 Nov 1994 8:49:37 GMT",
             "Sun,06 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49:37 GMT ",
             " Sun, 06 Nov 1994 08:49:37 GMT",
             "Sun, 06 Nov 1994 08:49:37 GMTx",
             "Sun, 06 Nov 1994 24:00:00 GMT",
             "Sun, 06 Nov 1994 08:60:00 GMT",
             "Sun, 06 Nov 1994 08:49:60 GMT",
             "Sun, 00 Nov 1994 08:49:37 GMT",
             "Sun, 31 Nov 1994 08:49:37 GMT",
             "Sun, 29 Feb 1900 08:49:37 GMT",
             "Sun, 29 Feb 2023 08:49:37 GMT",
             "Sun, 32 Jan 1994 08:49:37 GMT",
             "Sun, 06 Nov -994 08:49:37 GMT",
             "Sunday, 06-Nov-1994 08:49:37 GMT",
             "Sunday, 06 Nov 94 08:49:37 GMT",
             "Sun, 06-Nov-94 08:49:37 GMT",
             "Sunday, 6-Nov-94 08:49:37 GMT",
             "Sunday, 31-Apr-94 08:49:37 GMT",
             "Sun Nov 6 08:49:37 1994",
             "Sun Nov  6 08:49:37 94",
             "Sun Nov  6 08:49:37 1994 GMT",
             "Sun Nov 6  08:49:37 1994",
             "Sun Nov 31 08:49:37 1994",
             "1994-11-06T08:49:37Z",
             "784111777",
         }) {
        // The quotes in the message make the empty string and stray blanks visible.
        EXPECT_FALSE(web::parseHttpDate(s, kNow).has_value()) << "\"" << s << "\"";
    }
}

// The year chosen is the latest one with those two digits whose full date and time is no more than
// fifty years after now. Seen from 1 January 2099, 49 gives 2149, exactly on the limit, while 50
// gives 2050, because 2150 would be 51 years ahead.
TEST(HttpDate, TwoDigitYearsAreNeverMoreThanFiftyYearsAhead) {
    struct Case {
        std::time_t now;
        std::string text;
        std::time_t t;
    } cases[] = {
        {kNow, "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {kNow, "Tuesday, 22-Dec-26 12:00:00 GMT", kNow},
        {kNow, "Saturday, 01-Jan-00 00:00:00 GMT", utc(2000, 1, 1)},
        {kNow, "Monday, 01-Jan-69 00:00:00 GMT", utc(2069, 1, 1)},
        {kNow, "Monday, 01-Jan-70 00:00:00 GMT", utc(2070, 1, 1)},
        // Fifty years from now to the second, then one second past it.
        {kNow, "Tuesday, 22-Dec-76 12:00:00 GMT", utc(2076, 12, 22, 12, 0, 0)},
        {kNow, "Tuesday, 22-Dec-76 12:00:01 GMT", utc(1976, 12, 22, 12, 0, 1)},
        {kNow, "Friday, 31-Dec-76 00:00:00 GMT", utc(1976, 12, 31)},
        {kNow, "Saturday, 01-Jan-77 00:00:00 GMT", utc(1977, 1, 1)},
        {kNow, "Friday, 31-Dec-99 23:59:59 GMT", utc(1999, 12, 31, 23, 59, 59)},
        // Near the end of a century the window reaches into the next one.
        {utc(2099, 1, 1), "Monday, 01-Jan-01 00:00:00 GMT", utc(2101, 1, 1)},
        {utc(2099, 1, 1), "Monday, 01-Jan-50 00:00:00 GMT", utc(2050, 1, 1)},
        {utc(2099, 1, 1), "Monday, 01-Jan-49 00:00:00 GMT", utc(2149, 1, 1)},
        {utc(1995, 6, 1), "Saturday, 01-Jan-00 00:00:00 GMT", utc(2000, 1, 1)},
        {utc(1995, 6, 1), "Sunday, 01-Jan-50 00:00:00 GMT", utc(1950, 1, 1)},
        // A leap day exists in 2000.
        {kNow, "Tuesday, 29-Feb-00 00:00:00 GMT", utc(2000, 2, 29)},
    };
    for (const auto& c : cases) {
        auto t = web::parseHttpDate(c.text, c.now);
        ASSERT_TRUE(t.has_value()) << c.text;
        // Formatting the parsed time shows at once when the wrong century was picked.
        EXPECT_EQ(*t, c.t) << c.text << " read as " << web::formatHttpDate(*t);
    }
    // In 1940 the year 00 is 1900, which had no 29 February.
    EXPECT_FALSE(web::parseHttpDate("Thursday, 29-Feb-00 00:00:00 GMT", utc(1940, 1, 1)).has_value());
}

} // namespace
