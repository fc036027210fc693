/*
 * Moves one part's content into an open descriptor and counts the bytes as it goes. The count in
 * r.bytes drives all three ways of copying: it tells WriteBack how far the file has grown, and for
 * a temporary file it is held against content.size() to tell a whole copy from a cut one. On
 * failure it keeps the steps completed before the error.
 */
#include "copy_content.hpp"

#include "web/base/errors.hpp"
#include "web/base/fd.hpp"
#include "web/serve/filesync.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// A part's content is as long as the form said: a temporary file that ends
// before that has lost bytes, and a copy of it would lose them too.
std::string shortCopy(const std::string& dest, std::uint64_t copied, std::uint64_t size) {
    return "copy " + dest + ": the temporary file ended after " + std::to_string(copied) + " of " +
           std::to_string(size) + " bytes";
}

} // namespace

CopyResult copyContent(web::PartContent& content, int out, const std::string& dest) {
    CopyResult r;
    web::WriteBack writeBack(out);
    if (content.fd() < 0) {
        for (const std::string& piece : content.pieces()) {
            if (int err = web::writeAll(out, piece)) {
                r.error = web::fsError("write", dest, err);
                return r;
            }
            r.bytes += piece.size();
            writeBack.wrote(r.bytes);
        }
        return r;
    }
    // The kernel reads at this offset and advances it, leaving the source descriptor's own
    // position alone; out is written at its current position.
    loff_t in = loff_t(content.offset());
    while (r.bytes < content.size()) {
        std::size_t want = std::size_t(std::min<std::uint64_t>(content.size() - r.bytes, web::kWriteBackStep));
        ssize_t n = ::copy_file_range(content.fd(), &in, out, nullptr, want, 0);
        if (n > 0) {
            r.bytes += std::uint64_t(n);
            writeBack.wrote(r.bytes);
            continue;
        }
        if (n == 0) {
            r.error = shortCopy(dest, r.bytes, content.size());
            return r;
        }
        if (errno == EINTR) continue;
        // Falling back is allowed only before the first byte: the read loop below is given no
        // offset to resume from, so the same error after a partial copy is final.
        if (r.bytes == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;
        r.error = web::fsError("write", dest, errno);
        return r;
    }
    // Reached with a full count, or with empty content, for which the loop never ran.
    if (r.bytes == content.size()) return r;
    // The kernel refused: read and write.
    auto buf = std::make_unique_for_overwrite<char[]>(256 * 1024);
    for (;;) {
        auto got = content.read(buf.get(), 256 * 1024);
        if (!got) {
            r.error = got.error();
            return r;
        }
        if (*got == 0) {
            if (r.bytes < content.size()) r.error = shortCopy(dest, r.bytes, content.size());
            return r;
        }
        if (int err = web::writeAll(out, std::string_view(buf.get(), *got))) {
            r.error = web::fsError("write", dest, err);
            return r;
        }
        r.bytes += *got;
        writeBack.wrote(r.bytes);
    }
}
