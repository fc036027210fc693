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
std::optional<std::time_t> parseHttpDate(std::string_view s);

} // namespace web
