#include "web/serve/filesync.hpp"

#include "web/base/errors.hpp"
#include "web/serve/tempfile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace web {

namespace {

// The benchmarks build a second server with this defined, to measure what
// durability costs; the server itself always syncs.
#ifdef BRIMLET_UNSYNCED
constexpr bool kSync = false;
#else
constexpr bool kSync = true;
#endif

std::expected<void, std::string> syncFd(int fd, std::string_view path, bool dataOnly) {
    for (;;) {
        if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0) return {};
        if (errno != EINTR) return std::unexpected(fsError("sync", path, errno));
    }
}

} // namespace

void WriteBack::wrote(std::uint64_t end) {
    if (!kSync || end < started_ + kWriteBackStep) return;
    if (started_ > waited_) {
        ::sync_file_range(fd_, off64_t(waited_), off64_t(started_ - waited_),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        waited_ = started_;
    }
    ::sync_file_range(fd_, off64_t(started_), off64_t(end - started_), SYNC_FILE_RANGE_WRITE);
    started_ = end;
}

std::expected<void, std::string> syncData(int fd, std::string_view path) {
    if (!kSync) return {};
    return syncFd(fd, path, true);
}

std::expected<void, std::string> syncDirectory(std::string_view dir) {
    if (!kSync) return {};
    const std::string d(dir);
    UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(fsError("sync", dir, errno));
    return syncFd(fd.get(), dir, false);
}

std::expected<void, std::string> SharedSync::wait() {
    std::unique_lock g(lock_);
    // Whatever runs now may have begun before the caller's entries: the
    // caller joins the round that begins next.
    if (!next_) next_ = std::make_shared<Round>();
    const std::shared_ptr<Round> mine = next_;
    while (!mine->done) {
        if (!running_) {
            // mine has not begun (it would be running_ or done): begin it.
            running_ = std::move(next_);
            next_.reset();
            g.unlock();
            auto result = sync_();
            g.lock();
            mine->result = std::move(result);
            mine->done = true;
            running_.reset();
            ended_.notify_all();
            break;
        }
        ended_.wait(g);
    }
    return mine->result;
}

std::expected<void, std::string> syncDirectoryShared(const std::string& dir) {
    static std::mutex lock;
    static auto* syncs = new std::map<std::string, std::unique_ptr<SharedSync>>; // one per drop directory, kept
    SharedSync* shared;
    {
        std::lock_guard g(lock);
        auto& s = (*syncs)[dir];
        if (!s) s = std::make_unique<SharedSync>([dir] { return syncDirectory(dir); });
        shared = s.get();
    }
    return shared->wait();
}

} // namespace web
