// The page cache is asked with mincore(2) over a mapping of the range that is
// never touched (so nothing is read in), and read from with preadv2(2) and
// RWF_NOWAIT, which fails with EAGAIN rather than wait for the device. Both
// see only pages that are up to date: a page the device is still filling
// counts as not there.
#include "web/net/fileread.hpp"

#include "web/net/blocking.hpp"
#include "web/net/eventloop.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace web {

namespace {

// The most pages one look at the page cache covers.
constexpr std::size_t kProbePages = 2048;

std::uint64_t pageSize() {
    static const std::uint64_t size = [] {
        long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? std::uint64_t(p) : 4096;
    }();
    return size;
}

std::uint64_t kernelCached(int fd, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) return 0;
    const std::uint64_t page = pageSize();
    const std::uint64_t start = offset & ~(page - 1);
    const std::uint64_t end = std::min(offset + count, start + kProbePages * page);
    const std::size_t length = std::size_t(end - start);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, off_t(start));
    // A file that cannot be mapped cannot be asked: its reads go to the pool.
    if (map == MAP_FAILED) return 0;
    unsigned char resident[kProbePages];
    const int rc = ::mincore(map, length, resident);
    ::munmap(map, length);
    if (rc != 0) return 0;
    const std::size_t pages = std::size_t((length + page - 1) / page);
    std::size_t held = 0;
    while (held < pages && (resident[held] & 1)) ++held;
    const std::uint64_t heldEnd = std::min(end, start + held * page);
    return heldEnd > offset ? heldEnd - offset : 0;
}

ssize_t kernelTryRead(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    iovec v{buf, n};
    return ::preadv2(fd, &v, 1, off_t(offset), RWF_NOWAIT);
}

ssize_t kernelRead(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    return ::pread(fd, buf, n, off_t(offset));
}

std::atomic<decltype(FileReadHooks::cached)> cachedHook{&kernelCached};
std::atomic<decltype(FileReadHooks::tryRead)> tryReadHook{&kernelTryRead};
std::atomic<decltype(FileReadHooks::read)> readHook{&kernelRead};

} // namespace

FileReadHooks defaultFileReadHooks() { return {&kernelCached, &kernelTryRead, &kernelRead}; }

FileReadHooks setFileReadHooks(FileReadHooks hooks) {
    return {cachedHook.exchange(hooks.cached), tryReadHook.exchange(hooks.tryRead), readHook.exchange(hooks.read)};
}

ssize_t readFile(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    const auto read = readHook.load();
    if (!currentTask() || n == 0) return read(fd, buf, n, offset);
    for (;;) {
        ssize_t got = tryReadHook.load()(fd, buf, n, offset);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        // EAGAIN: not in the page cache; EOPNOTSUPP, EINVAL: the file system
        // or the kernel cannot tell. Either way the pool reads it.
        if (errno != EAGAIN && errno != EOPNOTSUPP && errno != EINVAL) return -1;
        break;
    }
    ssize_t got = -1;
    int err = 0;
    const std::function<void()> readThere = [&] {
        do got = read(fd, buf, n, offset);
        while (got < 0 && errno == EINTR);
        err = errno;
    };
    if (!runBlocking(readThere)) readThere(); // no pool thread: the read still comes
    if (got < 0) errno = err;
    return got;
}

std::expected<std::uint64_t, std::error_code> sendFileFromCache(int fd, std::uint64_t offset, std::uint64_t count,
                                                                const SendCached& sendCached, const WriteBytes& write) {
    const bool onTask = currentTask() != nullptr;
    std::unique_ptr<char[]> buf; // made at the first piece not in the page cache
    std::uint64_t done = 0;
    std::uint64_t cachedEnd = offset; // [.., cachedEnd) was found in the page cache
    while (done < count) {
        const std::uint64_t at = offset + done, left = count - done;
        if (!onTask) return sendCached(offset, count);
        if (at >= cachedEnd) cachedEnd = at + cachedHook.load()(fd, at, left);
        if (cachedEnd > at) {
            const std::uint64_t want = std::min(left, cachedEnd - at);
            auto sent = sendCached(at, want);
            if (!sent) return sent;
            done += *sent;
            if (*sent < want) break; // the file ended first
            continue;
        }
        if (!buf) buf.reset(new char[kColdPiece]);
        const std::size_t want = std::size_t(std::min<std::uint64_t>(left, kColdPiece));
        ssize_t n = readFile(fd, buf.get(), want, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break; // the file ended first
        if (auto ec = write(iovec{buf.get(), std::size_t(n)}, done + std::uint64_t(n) < count))
            return std::unexpected(ec);
        done += std::uint64_t(n);
    }
    return done;
}

PartialRead readUpTo(int fd, char* buf, std::size_t count, std::uint64_t offset) {
    PartialRead r;
    while (r.got < count) {
        ssize_t n = readFile(fd, buf + r.got, count - r.got, offset + r.got);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = std::error_code(errno, std::generic_category());
            break;
        }
        if (n == 0) break;
        r.got += std::size_t(n);
    }
    return r;
}

std::expected<std::size_t, std::error_code> readAt(int fd, char* buf, std::size_t count, std::uint64_t offset) {
    const PartialRead r = readUpTo(fd, buf, count, offset);
    if (r.error) return std::unexpected(r.error);
    return r.got;
}

std::expected<std::uint64_t, std::error_code> copyFile(int fd, std::uint64_t offset, std::uint64_t count,
                                                       const std::function<std::error_code(const iovec&, bool)>& write) {
    std::vector<char> buf(std::min<std::uint64_t>(count, 256 * 1024));
    std::uint64_t done = 0;
    while (done < count) {
        auto n = readAt(fd, buf.data(), std::size_t(std::min<std::uint64_t>(buf.size(), count - done)), offset + done);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (auto ec = write(iovec{buf.data(), *n}, done + *n < count)) return std::unexpected(ec);
        done += *n;
    }
    return done;
}

} // namespace web
