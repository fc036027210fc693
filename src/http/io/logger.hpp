// The one logger: lines on standard error, each "YYYY/MM/DD HH:MM:SS message"
// in local time, a newline added when missing, one write per line under a
// lock so that lines of concurrent requests never mix.
#pragma once

#include <string>
#include <string_view>

namespace web {

void logLine(std::string_view message);
// The text of a line as logLine writes it, for the given time (tests).
std::string formatLogLine(std::string_view message, long long unixSeconds);

} // namespace web
