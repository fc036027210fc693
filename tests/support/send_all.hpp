// Sending a whole byte string on a connected socket, for tests, the fuzz
// targets and the benchmarks alike: header-only, linked to nothing.
#pragma once

#include <cerrno>
#include <expected>
#include <string_view>
#include <sys/socket.h>
#include <system_error>

namespace testing_support {

// Sends every byte (on a blocking socket, retrying short sends), or tells
// why it stopped: a peer that closed or reset before all went fails, never
// passes for sent. No SIGPIPE is raised.
inline std::expected<void, std::error_code> sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::connection_aborted));
        data.remove_prefix(std::size_t(n));
    }
    return {};
}

} // namespace testing_support
