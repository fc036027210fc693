// Reads of file content that never wait for a device on an event loop. On a
// task, what the page cache holds is read (or sent) at once; what it does not
// hold is read on the pool (web::runBlocking) while the loop serves its other
// connections, so that a slow disk (an SD card, a USB stick) holds up only
// the downloads that wait for it. Off a task the calls simply read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <sys/types.h>
#include <sys/uio.h>
#include <system_error>

namespace web {

// pread(2) for a task: the bytes the page cache holds at once, else a read
// on the pool (on the caller's thread when no pool thread can be had). The
// count, which may be short; 0 at the end of the file; -1 with errno set.
ssize_t readFile(int fd, void* buf, std::size_t n, std::uint64_t offset);

// Sends count bytes of the file from offset to a stream: each run of pages
// the page cache holds goes by `sendCached` (sendfile on the loop; it
// returns how many went, fewer only at the file's end), and each piece it
// does not hold is read with readFile into a buffer of this call and goes by
// `write` (more: bytes follow). How many went, fewer only when the file ended.
using SendCached = std::function<std::expected<std::uint64_t, std::error_code>(std::uint64_t offset, std::uint64_t count)>;
using WriteBytes = std::function<std::error_code(const iovec& bytes, bool more)>;
std::expected<std::uint64_t, std::error_code> sendFileFromCache(int fd, std::uint64_t offset, std::uint64_t count,
                                                                const SendCached& sendCached, const WriteBytes& write);

// What readUpTo came to: the bytes read into the buffer, and the failure
// that ended the reading before count, if one did (the bytes before it were
// read all the same).
struct PartialRead {
    std::size_t got = 0;
    std::error_code error;
};
// Reads count bytes of the file from offset into buf with readFile, again
// after a short read or EINTR, until count, the file's end or a failure.
PartialRead readUpTo(int fd, char* buf, std::size_t count, std::uint64_t offset);

// The same for callers that take a failure for the whole read: count bytes,
// fewer only where the file ends first.
std::expected<std::size_t, std::error_code> readAt(int fd, char* buf, std::size_t count, std::uint64_t offset);

// Reads up to count bytes of the file from offset and hands them to write in
// pieces (with word whether more follow); how many went, fewer only when the
// file ended first. What a sink or stream without a way of its own does.
std::expected<std::uint64_t, std::error_code> copyFile(int fd, std::uint64_t offset, std::uint64_t count,
                                                       const std::function<std::error_code(const iovec&, bool)>& write);

// A piece of a file not in the page cache is read into a buffer of this size.
inline constexpr std::size_t kColdPiece = 256 * 1024;

// The calls beneath, replaceable by tests that make a disk slow:
//   cached: how many bytes from offset on (at most count) the page cache
//           holds, in whole pages from the first;
//   tryRead: a read that takes only what the page cache holds (-1 with
//           EAGAIN when that is nothing);
//   read: the read that may wait for the device.
struct FileReadHooks {
    std::uint64_t (*cached)(int fd, std::uint64_t offset, std::uint64_t count);
    ssize_t (*tryRead)(int fd, void* buf, std::size_t n, std::uint64_t offset);
    ssize_t (*read)(int fd, void* buf, std::size_t n, std::uint64_t offset);
};
// Sets the calls and returns those set before; the defaults ask the kernel.
FileReadHooks setFileReadHooks(FileReadHooks hooks);
FileReadHooks defaultFileReadHooks();

} // namespace web
