/*
 * Builds each line in full before taking the lock, then writes it to standard error between the
 * overlay's hide and show. The overlay pointer is atomic because setLogOverlay stores it without
 * that lock.
 */
#include "web/base/logger.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace web {

namespace {

// The text of a line as logLine writes it, for the given time.
std::string formatLogLine(std::string_view message, long long unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    // tm counts years from 1900 and months from 0, hence the two additions.
    int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line(stamp, n > 0 ? std::size_t(n) : 0);
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

std::atomic<LogOverlay*> overlay{nullptr};

} // namespace

void setLogOverlay(LogOverlay* o) { overlay.store(o); }

void logLine(std::string_view message) {
    static std::mutex mu;
    std::string line = formatLogLine(message, static_cast<long long>(std::time(nullptr)));
    std::lock_guard lock(mu);
    // Loaded once, so that hide and show reach the same overlay even if setLogOverlay swaps it in
    // between.
    LogOverlay* const over = overlay.load();
    if (over) over->hide();
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            // Leaves only the loop: show below must still run, or the overlay would stay hidden.
            break;
        }
        p += w;
        left -= std::size_t(w);
    }
    if (over) over->show();
}

} // namespace web
