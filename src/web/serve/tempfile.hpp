// Temporary files that vanish with their descriptor: created without a name
// (O_TMPFILE) where the file system allows, else under a random name that is
// unlinked at once. Either way nothing is left behind once the descriptor is
// closed, even when the process is killed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace web {

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

// Writes every byte to the descriptor; 0, or the errno of the failure.
int writeAll(int fd, std::string_view data);

// The system's temporary directory: $TMPDIR, else "/tmp".
std::string tempDir();

// A new empty temporary file in dir, open for reading and writing, mode 0600.
// Fails with "open DIR: reason".
std::expected<UniqueFd, std::string> createTempFile(std::string_view dir);
// The same by the named route alone (what file systems without O_TMPFILE get).
std::expected<UniqueFd, std::string> createNamedTempFile(std::string_view dir);

} // namespace web
