// A directory read whole: the names and types of its entries, sorted by the
// bytes of the names. The directory stays open, so that each entry's status
// can be looked up later, relative to it, without resolving its path again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <expected>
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

    std::size_t size() const { return slots_.size(); }
    std::string_view name(std::size_t i) const { return {names_.data() + slots_[i].offset, slots_[i].length}; }
    // The entry's type as listed (DT_DIR, DT_LNK, DT_REG, ...): a link is a link.
    unsigned char type(std::size_t i) const { return slots_[i].type; }
    bool isDir(std::size_t i) const { return slots_[i].type == DT_DIR; }
    // The entry's own status now, a link not followed.
    std::expected<struct stat, std::error_code> status(std::size_t i) const;

private:
    explicit DirListing(DIR* dir) : dir_(dir) {}

    // Names live one after another in names_, each followed by a NUL so
    // that it can be passed to the system as it is.
    struct Slot {
        std::size_t offset;
        std::uint32_t length;
        unsigned char type;
    };

    DIR* dir_ = nullptr;
    std::string names_;
    std::vector<Slot> slots_;
};

} // namespace web
