#include "web/serve/dirwalk.hpp"

#include "web/net/blocking.hpp"

#include <algorithm>
#include <limits>

namespace web {

namespace {
// No entry's size: st_size is never the smallest 64-bit value.
constexpr std::int64_t kSkip = std::numeric_limits<std::int64_t>::min();
} // namespace

void DirWalk::lookUp() {
    first_ = pos_;
    const std::size_t count = std::min(batch_, dir_.size() - first_);
    batch_ = std::min(batch_ * 2, kLargestBatch);
    sizes_.assign(count, kSkip);
    const auto piece = [&](std::size_t p) {
        const std::size_t end = std::min(count, (p + 1) * kPiece);
        for (std::size_t j = p * kPiece; j < end; ++j) {
            if (dir_.isDir(first_ + j)) continue;
            if (auto st = dir_.status(first_ + j)) sizes_[j] = st->st_size;
        }
    };
    const std::size_t pieces = (count + kPiece - 1) / kPiece;
    // Without a pool thread the lookups are made here: the page still comes.
    if (!runBlockingEach(pieces, kThreads, piece))
        for (std::size_t p = 0; p < pieces; ++p) piece(p);
}

std::optional<DirWalk::File> DirWalk::next() {
    for (; pos_ < dir_.size(); ++pos_) {
        if (pos_ - first_ >= sizes_.size()) lookUp();
        const std::int64_t size = sizes_[pos_ - first_];
        if (size == kSkip) continue;
        return File{dir_.name(pos_++), size};
    }
    return std::nullopt;
}

} // namespace web
