// Written files made durable: their data and their directory's entries on
// stable storage before anyone is told they are kept. These calls wait for
// the disk: make them on a pool thread, never on an event loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace web {

// Copies hand their bytes on in steps of this size, so that write-back of
// one step runs while the next is written.
inline constexpr std::size_t kWriteBackStep = 8u << 20;

// Write-back of a file while it is written front to back: each full step is
// sent to the disk at once, and the step before it is waited for, so that
// the closing syncData() finds little left to write and the dirty pages of
// one file stay bounded. Advice only: failures show in syncData().
class WriteBack {
public:
    explicit WriteBack(int fd) : fd_(fd) {}
    // The bytes up to `end` have been written.
    void wrote(std::uint64_t end);

private:
    int fd_;
    std::uint64_t started_ = 0; // write-back started for [0, started_)
    std::uint64_t waited_ = 0;  // and finished for [0, waited_)
};

// The file's data on stable storage (fdatasync). Fails with "sync PATH: reason".
std::expected<void, std::string> syncData(int fd, std::string_view path);
// The directory's entries on stable storage (fsync of the directory), so
// that files created in it stay after a crash. Fails with "sync DIR: reason".
std::expected<void, std::string> syncDirectory(std::string_view dir);

} // namespace web
