// The entries of a directory read whole that are not directories, in order,
// each with its size looked up shortly before it is wanted: in batches on the
// pool (runBlockingEach), a large batch spread over a few pool threads. An entry
// whose status cannot be had then (it has gone since the read) is left out.
//
// The first batches are small, so that the first entries come at once and a
// walk that stalls (its client reads nothing) holds little; they double up to
// kLargestBatch while the walk goes on. A batch holds one size per entry.
#pragma once

#include "web/serve/dirlist.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace web {

class DirWalk {
public:
    static constexpr std::size_t kFirstBatch = 64;
    static constexpr std::size_t kLargestBatch = 4096;
    // A batch is looked up in pieces of this many entries, at most
    // kThreads of them at once.
    static constexpr std::size_t kPiece = 1024;
    static constexpr std::size_t kThreads = 4;

    explicit DirWalk(const DirListing& dir) : dir_(dir) {}

    struct File {
        std::string_view name;
        std::int64_t size; // the entry's own size, a link not followed
    };
    // The next entry that is not a directory, or nothing at the end.
    std::optional<File> next();

private:
    void lookUp();

    const DirListing& dir_;
    std::size_t first_ = 0; // the entry that sizes_[0] belongs to
    std::size_t pos_ = 0;   // the next entry to look at
    std::size_t batch_ = kFirstBatch;
    // One per entry from first_ on: its size, or kSkip for a directory or an
    // entry that has gone.
    std::vector<std::int64_t> sizes_;
};

} // namespace web
