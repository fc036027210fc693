// Written files made durable: their data and their directory's entries on
// stable storage before anyone is told they are kept. These calls wait for
// the disk: make them on a pool thread, never on an event loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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

// One sync shared by those who wait for it at once (group commit). A caller
// who has made its entries waits for a sync that begins after it came: when
// none runs it runs one itself; when one runs (it may have begun before the
// caller's entries were made) the caller waits for the next, which one of
// those who came meanwhile runs for all of them. Each returns what its sync
// returned: a failure fails everyone who waited on it. Callers block: call
// it on a pool thread.
class SharedSync {
public:
    using Sync = std::function<std::expected<void, std::string>()>;
    explicit SharedSync(Sync sync) : sync_(std::move(sync)) {}
    std::expected<void, std::string> wait();

private:
    struct Round {
        bool done = false;
        std::expected<void, std::string> result;
    };
    Sync sync_;
    std::mutex lock_;
    std::condition_variable ended_;
    std::shared_ptr<Round> running_; // under lock_
    std::shared_ptr<Round> next_;    // under lock_: the round those who came during running_ wait for
};

// syncDirectory(dir), shared (SharedSync) among the callers that wait for
// the same directory at once.
std::expected<void, std::string> syncDirectoryShared(const std::string& dir);

} // namespace web
