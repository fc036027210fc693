/*
 * Reads a directory into blocks of packed records, then builds an array of entries that point at
 * the records and sorts that. Each entry carries the first bytes of its name as an integer, so
 * that most names that differ early are ordered without touching the records. The open handle
 * belongs to the DirListing, which closes it, and status() looks names up relative to it.
 */
#include "http/files/dirlist.hpp"

#include "http/files/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace web {

namespace {
constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kLargestBlock = 1024 * 1024;
} // namespace

void DirListing::add(unsigned char type, const char* name) {
    // A record is the type byte, the name and its NUL: "ab" needs 4 bytes.
    const std::size_t need = std::strlen(name) + 2;
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
        // Blocks double from 16 KiB up to 1 MiB. A full block is left as it is and a new one
        // added, so records stay at their addresses, which the entries rely on.
        std::size_t size = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
        size = std::max(size, need);
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(size), 0, size});
    }
    Block& b = blocks_.back();
    char* p = b.data.get() + b.used;
    p[0] = static_cast<char>(type);
    std::memcpy(p + 1, name, need - 1);
    b.used += need;
    ++count_;
}

std::expected<DirListing, std::string> DirListing::read(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::unexpected(fsError("open", path, errno));
    DirListing list(d);
    const int fd = ::dirfd(d);
    for (;;) {
        // Cleared before each call, since a null from readdir means the end of the directory only
        // if errno is still 0.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return std::unexpected(fsError("readdirent", path, errno));
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        list.add(type, n);
    }
    // Entries are built once the count is known, so the array is allocated a single time.
    list.entries_.reserve(list.count_);
    for (const Block& b : list.blocks_) {
        for (const char* p = b.data.get(); p < b.data.get() + b.used;) {
            const std::size_t len = std::strlen(p + 1);
            unsigned char head[8] = {};
            std::memcpy(head, p + 1, std::min<std::size_t>(len, 8));
            std::uint64_t key = 0;
            // The first name byte ends up highest, so comparing keys as integers compares the
            // names' bytes in order. "ab" gives 0x6162000000000000, below "abc" with
            // 0x6162630000000000.
            for (unsigned char c : head) key = key << 8 | c;
            list.entries_.push_back(Entry{key, p});
            p += len + 2;
        }
    }
    // A plain byte comparison. Names hold no NUL, so a name shorter than 8
    // bytes ends inside its key, and equal keys then mean equal names; past
    // the key, strcmp compares as unsigned bytes.
    std::sort(list.entries_.begin(), list.entries_.end(), [](const Entry& a, const Entry& b) {
        if (a.key != b.key) return a.key < b.key;
        if ((a.key & 0xff) == 0) return false;
        // Skips the type byte and the 8 name bytes already found equal. For a name of exactly 8
        // bytes this is its NUL, so "abcdefgh" sorts before "abcdefgh1".
        return std::strcmp(a.record + 9, b.record + 9) < 0;
    });
    return list;
}

// Moving blocks_ hands over the blocks without copying their bytes, so the pointers in entries_
// stay valid in the new object.
DirListing::DirListing(DirListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), blocks_(std::move(other.blocks_)), count_(other.count_),
      entries_(std::move(other.entries_)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
    if (this != &other) {
        if (dir_) ::closedir(dir_);
        dir_ = std::exchange(other.dir_, nullptr);
        blocks_ = std::move(other.blocks_);
        count_ = other.count_;
        entries_ = std::move(other.entries_);
    }
    return *this;
}

DirListing::~DirListing() {
    if (dir_) ::closedir(dir_);
}

std::expected<struct stat, std::error_code> DirListing::status(std::size_t i) const {
    struct stat st;
    if (::fstatat(::dirfd(dir_), entries_[i].record + 1, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return st;
}

} // namespace web
