/*
 * Closes an owned descriptor and carries a write on through short counts and interrupting signals.
 */
#include "web/base/fd.hpp"

#include <cerrno>
#include <unistd.h>

namespace web {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // -1 marks it empty, so a second reset closes nothing.
    fd_ = -1;
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(std::size_t(n));
    }
    return 0;
}

} // namespace web
