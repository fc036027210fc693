// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime forms in.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::time_t t);
// The time of a date in any of the three forms, or nothing when invalid.
// Names and "GMT" are case-sensitive, every number has its fixed width (the
// asctime day may be a blank and a digit), the day must exist in its month.
// The two-digit year of the RFC 850 form is the latest year with those digits
// that puts the date no more than 50 years after now.
std::optional<std::time_t> parseHttpDate(std::string_view s, std::time_t now);
// The same, against the current time.
std::optional<std::time_t> parseHttpDate(std::string_view s);

} // namespace web
