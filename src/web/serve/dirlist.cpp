/*
 * Reads a whole directory into memory, sorted by name in byte order, and looks up an entry's
 * status on demand. read packs each type and name into blocks through add, then builds an array of
 * entries pointing at those records and sorts it. The records must therefore stay where they are
 * as long as the entries are used. The directory stays open with the listing, because status
 * resolves names against its descriptor.
 */
#include "web/serve/dirlist.hpp"

#include "web/base/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <span>
#include <sys/mman.h>
#include <utility>

namespace web {

namespace {
constexpr std::size_t kFirstBlock = 16 * 1024;
constexpr std::size_t kLargestBlock = 1024 * 1024;
} // namespace

// Small sizes come from the heap, larger ones from a mapping that goes straight back to the system
// when freed. Neither throws: failure leaves data_ null.
DirListing::Memory::Memory(std::size_t bytes) : size_(bytes) {
    if (bytes < kOwnPages) {
        data_ = new (std::nothrow) char[bytes];
        return;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

DirListing::Memory::Memory(Memory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// The swap leaves the old memory with the other object, whose destructor frees it; a self-move
// changes nothing.
DirListing::Memory& DirListing::Memory::operator=(Memory&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
}

DirListing::Memory::~Memory() {
    if (!data_) return;
    // This must be the same test as in the constructor, since the size alone tells which way the
    // memory was obtained.
    if (size_ < kOwnPages)
        delete[] data_;
    else
        ::munmap(data_, size_);
}

// A record is the type byte, the name and its NUL, so "abc" takes 5 bytes. False means out of
// memory, with the listing unchanged.
bool DirListing::add(unsigned char type, const char* name) {
    const std::size_t need = std::strlen(name) + 2;
    // A record never spans two blocks: the rest of a block too small for it stays unused. Blocks
    // double from 16 KiB up to 1 MiB, and full ones are not reallocated, so pointers to records
    // stay valid.
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
        std::size_t size = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
        size = std::max(size, need);
        Memory m(size);
        if (!m.ok()) return false;
        blocks_.push_back(Block{std::move(m), 0, size});
    }
    Block& b = blocks_.back();
    char* p = b.memory.data() + b.used;
    p[0] = static_cast<char>(type);
    std::memcpy(p + 1, name, need - 1);
    b.used += need;
    ++count_;
    return true;
}

std::expected<DirListing, std::string> DirListing::read(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::unexpected(fsError("open", path, errno));
    DirListing list(d);
    const int fd = ::dirfd(d);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells which. It is
        // reset on each round because the calls below may set it.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return std::unexpected(fsError("readdirent", path, errno));
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        unsigned char type = e->d_type;
        // Some file systems do not give the type, so it is asked for here, of a link itself and
        // not its target. An entry that cannot be looked up, say because it was just removed, is
        // left out.
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        if (!list.add(type, n)) return std::unexpected(fsError("readdirent", path, ENOMEM));
    }
    // At least one entry's room, so that an empty directory does not ask for zero bytes.
    list.entryMemory_ = Memory(std::max<std::size_t>(list.count_, 1) * sizeof(Entry));
    if (!list.entryMemory_.ok()) return std::unexpected(fsError("readdirent", path, ENOMEM));
    list.entries_ = reinterpret_cast<Entry*>(list.entryMemory_.data());
    std::size_t at = 0;
    for (const Block& b : list.blocks_) {
        for (const char* p = b.memory.data(); p < b.memory.data() + b.used;) {
            const std::size_t len = std::strlen(p + 1);
            unsigned char head[8] = {};
            std::memcpy(head, p + 1, std::min<std::size_t>(len, 8));
            // The first 8 bytes of the name, first byte highest, so comparing two integers orders
            // them as the bytes would: "ab" gives 0x6162000000000000. Most comparisons then need
            // not touch the records.
            std::uint64_t key = 0;
            for (unsigned char c : head) key = key << 8 | c;
            list.entries_[at++] = Entry{key, p};
            p += len + 2;
        }
    }
    // A plain byte comparison. Names hold no NUL, so a name shorter than 8
    // bytes ends inside its key, and equal keys then mean equal names; past
    // the key, strcmp compares as unsigned bytes.
    std::sort(list.entries_, list.entries_ + list.count_, [](const Entry& a, const Entry& b) {
        if (a.key != b.key) return a.key < b.key;
        if ((a.key & 0xff) == 0) return false;
        // Offset 9 skips the type byte and the 8 name bytes already found equal.
        return std::strcmp(a.record + 9, b.record + 9) < 0;
    });
    // Once sorted, the key is reused for the name's length above the type byte: "abc" of type 8
    // becomes 0x308. It no longer gives the order.
    for (Entry& e : std::span(list.entries_, list.count_))
        e.key = std::uint64_t(std::strlen(e.record + 1)) << 8 | std::uint8_t(e.record[0]);
    return list;
}

// Moving the memory does not change its address, so the entries and the records they point to stay
// valid in the new object.
DirListing::DirListing(DirListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), blocks_(std::move(other.blocks_)),
      count_(std::exchange(other.count_, 0)), entryMemory_(std::move(other.entryMemory_)),
      entries_(std::exchange(other.entries_, nullptr)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
    if (this != &other) {
        if (dir_) ::closedir(dir_);
        dir_ = std::exchange(other.dir_, nullptr);
        blocks_ = std::move(other.blocks_);
        count_ = std::exchange(other.count_, 0);
        entryMemory_ = std::move(other.entryMemory_);
        entries_ = std::exchange(other.entries_, nullptr);
    }
    return *this;
}

DirListing::~DirListing() {
    if (dir_) ::closedir(dir_);
}

// The index is not checked: it must be below the count. Links are not followed, and an entry
// deleted since the read gives an error.
std::expected<struct stat, std::error_code> DirListing::status(std::size_t i) const {
    struct stat st;
    if (::fstatat(::dirfd(dir_), entries_[i].record + 1, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return st;
}

} // namespace web
