// A request's body and a response's bytes in memory, for driving handlers
// and the parsers without a socket: header-only, so that the fuzz targets
// and the benchmarks may use it too.
#pragma once

#include "web/codec/request.hpp"
#include "web/http/response.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <sys/uio.h>
#include <system_error>

namespace testing_support {

// A body over bytes the caller keeps, handed out at most `piece` bytes per
// read (all that fits by default); with failAtEnd, it fails once they are
// used up instead of ending, as a client that goes away does.
class PieceBody final : public web::Body {
public:
    explicit PieceBody(std::string_view data, std::size_t piece = std::numeric_limits<std::size_t>::max(),
                       bool failAtEnd = false)
        : data_(data), piece_(piece), failAtEnd_(failAtEnd) {}
    std::expected<std::size_t, std::error_code> read(char* buf, std::size_t n) override {
        if (failAtEnd_ && off_ == data_.size())
            return std::unexpected(std::make_error_code(std::errc::connection_reset));
        const std::size_t k = std::min({n, piece_, data_.size() - off_});
        std::memcpy(buf, data_.data() + off_, k);
        off_ += k;
        return k;
    }

private:
    std::string_view data_;
    std::size_t piece_;
    bool failAtEnd_;
    std::size_t off_ = 0;
};

// A sink that keeps every byte written to it.
class MemorySink final : public web::Sink {
public:
    std::error_code write(const iovec* pieces, int count) override {
        for (int i = 0; i < count; ++i) bytes.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
        return {};
    }
    std::string bytes;
};

} // namespace testing_support
