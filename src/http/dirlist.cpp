/*
 * Reads a directory into one string of NUL-terminated names and a vector of slots that locate
 * them, then sorts the slots by name. The open handle belongs to the DirListing as soon as that is
 * built, so the early returns close it too; a move hands it on. status() looks names up relative
 * to that handle.
 */
#include "http/dirlist.hpp"

#include "http/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace web {

std::expected<DirListing, std::string> DirListing::read(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::unexpected(fsError("open", path, errno));
    DirListing list(d);
    const int fd = ::dirfd(d);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells the two apart.
        // A failed fstatat in an earlier pass may have left it set.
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
            type = (unsigned char)IFTODT(st.st_mode);
        }
        const std::size_t len = std::strlen(n);
        // The offset is taken before the append. Slots hold offsets, not pointers, because names_
        // may reallocate as it grows: "b" and then "a.txt" start at 0 and 2, and sorting swaps
        // only their slots.
        list.slots_.push_back(Slot{list.names_.size(), std::uint32_t(len), type});
        list.names_.append(n, len + 1);
    }
    // A plain byte comparison: string_view compares chars as unsigned bytes.
    std::sort(list.slots_.begin(), list.slots_.end(), [&](const Slot& a, const Slot& b) {
        return std::string_view(list.names_.data() + a.offset, a.length) <
               std::string_view(list.names_.data() + b.offset, b.length);
    });
    return list;
}

DirListing::DirListing(DirListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), names_(std::move(other.names_)), slots_(std::move(other.slots_)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
    if (this != &other) {
        if (dir_) ::closedir(dir_);
        dir_ = std::exchange(other.dir_, nullptr);
        names_ = std::move(other.names_);
        slots_ = std::move(other.slots_);
    }
    return *this;
}

DirListing::~DirListing() {
    if (dir_) ::closedir(dir_);
}

std::expected<struct stat, std::error_code> DirListing::status(std::size_t i) const {
    struct stat st;
    if (::fstatat(::dirfd(dir_), names_.data() + slots_[i].offset, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return st;
}

} // namespace web
