// The one logger: lines on standard error, each "YYYY/MM/DD HH:MM:SS message"
// in local time, a newline added when missing, one write per line under a
// lock so that lines of concurrent requests never mix.
#pragma once

#include <string>
#include <string_view>

namespace web {

void logLine(std::string_view message);

// Something else drawn on the terminal that the log may share (a live
// display on standard output): each log line is written between its hide()
// and its show(), under the logger's lock, so that the line goes above it.
class LogOverlay {
public:
    virtual void hide() = 0;
    virtual void show() = 0;

protected:
    ~LogOverlay() = default;
};
// Installs the overlay; null takes it away. It must outlive its use.
void setLogOverlay(LogOverlay* overlay);

} // namespace web
