// HTTP dates in and out.
//
// What must hold:
//   - any time from year 0 to 9999 formats as an IMF-fixdate that parses
//     back to the same second, and its asctime and RFC 850 forms name the
//     same moment (the RFC 850 one up to its two-digit year, which lands in
//     the century that puts it at most 50 years after now);
//   - any text that parses is a real date whose IMF-fixdate form, but for the
//     day's name, is the text itself when the text was written in that form,
//     and that form parses back to the same second.
#include "fuzzing.hpp"
#include "web/codec/httpdate.hpp"

#include <cstdio>
#include <cstring>

using fuzzing::show;

namespace {

constexpr std::time_t kYear0 = -62167219200;   // 0000-01-01T00:00:00Z
constexpr std::time_t kYear9999 = 253402300799; // 9999-12-31T23:59:59Z
constexpr std::time_t kFiftyYears = 50LL * 36524 * 86400 / 100; // a little under 50 years of days

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void checkTime(std::time_t t, std::time_t now) {
    const std::string f = web::formatHttpDate(t);
    auto ctx = [&] { return std::string("t: " + std::to_string(t) + "\nformatted: " + f); };
    FUZZ_CHECK(f.size() == 29 && f.ends_with(" GMT"), ctx());
    auto back = web::parseHttpDate(f, now);
    FUZZ_CHECK(back && *back == t, "a formatted date parses back to its second\n" + ctx());

    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %04d", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    auto asc = web::parseHttpDate(buf, now);
    FUZZ_CHECK(asc && *asc == t, "the asctime form names the same second\n" + ctx() + "\nasctime: " + buf);

    std::snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", kLongDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    auto rfc850 = web::parseHttpDate(buf, now);
    if (tm.tm_mon == 1 && tm.tm_mday == 29) return; // the 29th of February exists only in some centuries
    FUZZ_CHECK(rfc850.has_value(), "an RFC 850 date parses\n" + ctx() + "\nrfc850: " + buf);
    std::tm got{};
    gmtime_r(&*rfc850, &got);
    FUZZ_CHECK(got.tm_mon == tm.tm_mon && got.tm_mday == tm.tm_mday && got.tm_hour == tm.tm_hour &&
                   got.tm_min == tm.tm_min && got.tm_sec == tm.tm_sec && (got.tm_year - tm.tm_year) % 100 == 0,
               "an RFC 850 date keeps all but its century\n" + ctx() + "\nrfc850: " + buf);
    FUZZ_CHECK(*rfc850 <= now + kFiftyYears + 2 * 86400 && *rfc850 > now + kFiftyYears - 36527LL * 86400,
               "a two-digit year lands at most 50 years ahead\n" + ctx() + "\nrfc850: " + buf + "\nparsed: " +
                   std::to_string(*rfc850) + "\nnow: " + std::to_string(now));
}

void checkText(std::string_view text, std::time_t now) {
    auto t = web::parseHttpDate(text, now);
    if (!t) return;
    const std::string f = web::formatHttpDate(*t);
    auto ctx = [&] { return std::string("text: " + std::string(text) + "\nformatted: " + f); };
    FUZZ_CHECK(*t >= kYear0 && *t <= kYear9999 + 86400LL * 366 * 100, ctx());
    auto back = web::parseHttpDate(f, now);
    FUZZ_CHECK(back && *back == *t, "the canonical form parses to the same second\n" + ctx());
    const bool fixdate = text.size() == 29 && text[3] == ',' && text.ends_with(" GMT");
    if (fixdate)
        FUZZ_CHECK(std::string_view(f).substr(3) == text.substr(3),
                   "an IMF-fixdate that parses is already canonical\n" + ctx());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input in(data, size);
    // "Now" anywhere from 1970 to 2200.
    const std::time_t now = std::time_t(in.upTo(7258118400));
    const std::time_t t = kYear0 + std::time_t(in.upTo(std::uint64_t(kYear9999 - kYear0)));
    checkTime(t, now);
    checkText(in.rest(), now);
    return 0;
}
