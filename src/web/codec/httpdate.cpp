/*
 * Converts between time_t and HTTP date text by integer calendar arithmetic in UTC, without locale
 * or time zone. Formatting splits the time into whole days and seconds of the day and turns the
 * days into a date with civilFromDays. Parsing tries three layouts in turn, each with a fresh Scan
 * over the whole text, and build checks the numbers and goes back to seconds through
 * daysFromCivil. A two-digit year passes through fullYear first.
 */
#include "web/codec/httpdate.hpp"

#include <array>
#include <cstdio>

namespace web {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years run from March here, which puts the leap day at the very end: January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so that yoe stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // March counts as month 0, and (153 * month + 2) / 5 is the number of days before it: April,
    // month 1, gives 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count at 1970-01-01: four eras of 146097 days plus day 135080 of the fifth, so
    // that date gives 0.
    return era * 146097 + (long long)doe - 719468;
}

struct Civil {
    long long year;
    unsigned month; // 1 to 12
    unsigned day;   // 1 to 31
};

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
Civil civilFromDays(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // Takes the leap days out before dividing by 365. The era's last day, 146096, becomes 146096 -
    // 100 + 4 - 1 = 145999, which gives year 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 close a year that began in March, so the calendar year is one more.
    return {(long long)yoe + era * 400 + (m <= 2), m, d};
}

// A cursor over the text being parsed.
struct Scan {
    std::string_view s;
    // Once false it stays false, and the later calls consume nothing: a caller can run through a
    // whole layout and test ok once at the end.
    bool ok = true;

    // "HH:MM:SS"
    void clock(int& hh, int& mm, int& ss) {
        hh = digits(2);
        literal(":");
        mm = digits(2);
        literal(":");
        ss = digits(2);
    }
    bool literal(std::string_view lit) {
        if (!ok || !s.starts_with(lit)) return ok = false;
        s.remove_prefix(lit.size());
        return true;
    }
    // Exactly n digits (or, with space padding, a blank then n-1 digits).
    int digits(int n, bool spacePad = false) {
        if (!ok || s.size() < std::size_t(n)) return ok = false, 0;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            char c = s[std::size_t(i)];
            // The blank counts as a leading zero: " 6" gives 6.
            if (i == 0 && spacePad && c == ' ') continue;
            if (c < '0' || c > '9') return ok = false, 0;
            v = v * 10 + (c - '0');
        }
        s.remove_prefix(std::size_t(n));
        return v;
    }
    template <std::size_t N>
    int word(const std::array<std::string_view, N>& words) {
        if (!ok) return -1;
        for (std::size_t i = 0; i < N; ++i)
            if (s.starts_with(words[i])) {
                s.remove_prefix(words[i].size());
                return int(i);
            }
        ok = false;
        return -1;
    }
};

std::optional<std::time_t> build(int year, int month, int day, int hh, int mm, int ss) {
    static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is zero-based and is tested before it indexes the table. February passes with 29 here;
    // the leap year test follows. A second of 60 is refused.
    if (month < 0 || month > 11 || day < 1 || day > kMonthDays[month] || hh > 23 || mm > 59 || ss > 59)
        return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 1 && day == 29 && !leap) return std::nullopt;
    long long days = daysFromCivil(year, unsigned(month + 1), unsigned(day));
    return std::time_t(days * 86400 + hh * 3600 + mm * 60 + ss);
}

// The year, with its century, of an RFC 850 date whose year is two digits.
int fullYear(int yy, int month, int day, int hh, int mm, int ss, std::time_t now) {
    // Rounds down before 1970 as well: -1 second is day -1, where plain division would give day 0.
    const long long nowDays = now >= 0 ? now / 86400 : -((-now + 86399) / 86400);
    const Civil today = civilFromDays(nowDays);
    const int thisYear = int(today.year);
    // Fifty years from now; a date past it belongs to the century before.
    const long long limit = daysFromCivil(thisYear + 50, today.month, today.day) * 86400 + (now - nowDays * 86400);
    // A day its month lacks runs on into the next month here; build refuses it afterwards.
    auto at = [&](int year) {
        return daysFromCivil(year, unsigned(month + 1), unsigned(day)) * 86400 + hh * 3600 + mm * 60 + ss;
    };
    // Starts in the current century and moves by hundreds. In 2024, "94" starts as 2094, lies past
    // the limit in 2074 and becomes 1994; in 2070, "10" starts as 2010 and moves up to 2110.
    int year = thisYear - thisYear % 100 + yy;
    while (at(year) > limit) year -= 100;
    while (at(year + 100) <= limit) year += 100;
    return year;
}

} // namespace

std::string formatHttpDate(std::time_t t) {
    // By hand rather than through gmtime_r and snprintf: this runs for every
    // file served, and glibc's gmtime_r takes a process-wide lock.
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    // Within 0 to 86399, since days was rounded down: for t = -1 days is -1 and secs 86399, the
    // last second of 1969.
    long long secs = t - days * 86400;
    const Civil c = civilFromDays(days);
    // Day 0 gives 11 % 7 = 4, "Thu". The remainder is -6 at the lowest, so adding 11 keeps the
    // index positive before 1970.
    const int wday = int(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    char buf[48];
    char* p = buf;
    auto put = [&](std::string_view s) {
        for (char ch : s) *p++ = ch;
    };
    auto two = [&](long long v) {
        *p++ = char('0' + v / 10);
        *p++ = char('0' + v % 10);
    };
    put(kDays[std::size_t(wday)]);
    put(", ");
    two(c.day);
    *p++ = ' ';
    put(kMonths[c.month - 1]);
    *p++ = ' ';
    // two writes exactly two digits, so a year outside four digits takes the slower way through
    // snprintf.
    if (c.year >= 0 && c.year <= 9999) {
        two(c.year / 100);
        two(c.year % 100);
    } else {
        p += std::snprintf(p, 24, "%04lld", c.year);
    }
    *p++ = ' ';
    two(secs / 3600);
    *p++ = ':';
    two(secs / 60 % 60);
    *p++ = ':';
    two(secs % 60);
    put(" GMT");
    return std::string(buf, p);
}

std::optional<std::time_t> parseHttpDate(std::string_view text) { return parseHttpDate(text, std::time(nullptr)); }

std::optional<std::time_t> parseHttpDate(std::string_view text, std::time_t now) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    {
        Scan p{text};
        // The day's name has to be a known one, but it is not compared with the date.
        p.word(kDays);
        p.literal(", ");
        int day = p.digits(2);
        p.literal(" ");
        int mon = p.word(kMonths);
        p.literal(" ");
        int year = p.digits(4);
        p.literal(" ");
        int hh = 0, mm = 0, ss = 0;
        p.clock(hh, mm, ss);
        p.literal(" GMT");
        // Text left over means the layout does not match. When it does match, build's answer is
        // final, even if it is nothing.
        if (p.ok && p.s.empty()) return build(year, mon, day, hh, mm, ss);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    {
        Scan p{text};
        p.word(kLongDays);
        p.literal(", ");
        int day = p.digits(2);
        p.literal("-");
        int mon = p.word(kMonths);
        p.literal("-");
        int yy = p.digits(2);
        p.literal(" ");
        int hh = 0, mm = 0, ss = 0;
        p.clock(hh, mm, ss);
        p.literal(" GMT");
        // fullYear computes with the day before build has checked it, and daysFromCivil subtracts
        // 1 from it unsigned: day 0 has to be kept out here.
        if (p.ok && p.s.empty() && mon >= 0 && day >= 1 && day <= 31)
            return build(fullYear(yy, mon, day, hh, mm, ss, now), mon, day, hh, mm, ss);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    {
        Scan p{text};
        p.word(kDays);
        p.literal(" ");
        int mon = p.word(kMonths);
        p.literal(" ");
        int day = p.digits(2, true);
        p.literal(" ");
        int hh = 0, mm = 0, ss = 0;
        p.clock(hh, mm, ss);
        p.literal(" ");
        int year = p.digits(4);
        if (p.ok && p.s.empty()) return build(year, mon, day, hh, mm, ss);
    }
    return std::nullopt;
}

} // namespace web
