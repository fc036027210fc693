// A directory read whole: the names and types of its entries, sorted by the
// bytes of the names. The directory stays open, so that each entry's status
// can be looked up later, relative to it, without resolving its path again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace web {

class DirListing {
public:
    // Reads every entry but "." and "..". Where the file system reports no
    // type, the entry's own status (a link not followed) gives it; an entry
    // whose status cannot be had then (it has just gone) is left out.
    // Fails with "open <path>: <reason>", or "readdirent <path>: <reason>"
    // when reading fails after the directory was opened.
    static std::expected<DirListing, std::string> read(const std::string& path);

    DirListing(DirListing&& other) noexcept;
    DirListing& operator=(DirListing&& other) noexcept;
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    ~DirListing();

    std::size_t size() const { return count_; }
    std::string_view name(std::size_t i) const {
        return {entries_[i].record + 1, std::size_t(entries_[i].key >> 8)};
    }
    // The entry's type as listed (DT_DIR, DT_LNK, DT_REG, ...): a link is a link.
    unsigned char type(std::size_t i) const { return static_cast<unsigned char>(entries_[i].key); }
    bool isDir(std::size_t i) const { return type(i) == DT_DIR; }
    // The entry's own status now, a link not followed.
    std::expected<struct stat, std::error_code> status(std::size_t i) const;

private:
    explicit DirListing(DIR* dir) : dir_(dir) {}
    bool add(unsigned char type, const char* name);

    // Memory that goes back to the system when it is freed, whichever thread
    // frees it: the heap would keep a large listing's pages for later in the
    // arena of the pool thread that read it. Pages of their own from
    // kOwnPages bytes, the heap below.
    class Memory {
    public:
        static constexpr std::size_t kOwnPages = 64 * 1024;
        Memory() = default;
        explicit Memory(std::size_t bytes);
        Memory(Memory&& other) noexcept;
        Memory& operator=(Memory&& other) noexcept;
        ~Memory();
        char* data() const { return data_; }
        bool ok() const { return data_ != nullptr; }

    private:
        char* data_ = nullptr;
        std::size_t size_ = 0;
    };

    // Each entry is one record, its type byte followed by its NUL-terminated
    // name, in blocks that never move; entries_ points at the records in
    // sorted order. A large directory thus costs its names and 16 bytes
    // each, with no copies while it is read.
    struct Block {
        Memory memory;
        std::size_t used;
        std::size_t size;
    };

    DIR* dir_ = nullptr;
    std::vector<Block> blocks_;
    std::size_t count_ = 0;
    // While the entries are sorted, key holds the first 8 bytes of the name,
    // big-endian and padded with zeros, which decide most comparisons without
    // touching the record; once they are, the name's length and the type
    // (length << 8 | type), so that walking the entries in order reads their
    // records only for their names.
    struct Entry {
        std::uint64_t key;
        const char* record;
    };
    Memory entryMemory_;
    Entry* entries_ = nullptr; // count_ of them, in entryMemory_
};

} // namespace web
