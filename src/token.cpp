/*
 * Looks for the token in a file and, when the file cannot be read or has no line for it, makes one
 * from the kernel's random bytes. The new token is written out as such a line, for a later start
 * to find. Reading and writing use system calls directly, which may be interrupted or handle only
 * part of the data, so each runs in a loop.
 */
#include "token.hpp"

#include "web/base/logger.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr std::string_view kKey = "AUTH_TOKEN=";

// The whole file, or nothing when any step of reading it fails.
std::optional<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, std::size_t(n));
    }
    ::close(fd);
    return data;
}

void writeWhole(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        data.remove_prefix(std::size_t(n));
    }
    ::close(fd);
}

} // namespace

std::string loadOrGenerateToken(const std::string& path) {
    if (auto content = readWhole(path)) {
        std::string_view rest = *content;
        for (;;) {
            // On a last line without a newline nl is npos, and substr takes all that is left.
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // The key must open the line, and what follows is taken as it stands, blanks included.
            if (line.starts_with(kKey)) return std::string(line.substr(kKey.size()));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }

    unsigned char bytes[4];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            web::logLine(std::string("getrandom: ") + std::strerror(errno));
            // Going on would build a token from bytes that were not filled.
            std::exit(1);
        }
        got += std::size_t(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: 0xa7 gives "a7".
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    std::string line(kKey);
    line.append(token).push_back('\n');
    writeWhole(path, line);
    web::logLine("generated token, saved to " + path);
    return token;
}
