// Free names: the wished-for name, else the lowest number whose candidate is
// not found to exist. Counting up costs one status query per candidate, so
// the n-th copy of a name would cost n queries; numbers found taken before
// are remembered instead, in a way that never changes the answer.
//
// What is remembered: for a few directories, and in each for a few names,
// the runs of numbers whose candidates are entries other than symbolic links.
// Such an entry exists for the status query for as long as it is there, so
// counting up would pass over it; every other number (a gap, a link, one not
// read yet) is still queried when the search reaches it. A number enters the
// runs only from a read of the directory or a status query made while the
// directory is watched (inotify, set up before the first read), and leaves
// them at the first event that names its entry: created, deleted, moved in
// or out. A change queues its event before the call that made it returns,
// and each search reads the queue first, so whatever changed before a search
// began, by this process or any other, is known to it. A lost event (the
// queue overflowed), the directory deleted, moved or unmounted, or its path
// naming another directory now, drops all that was remembered for it. File
// systems whose changes need not pass through this kernel (network, FUSE,
// overlays) are never remembered, only counted.
#include "free_names.hpp"

#include "name_runs.hpp"
#include "web/base/errors.hpp"
#include "web/base/paths.hpp"
#include "web/net/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Candidates queried before a name is remembered: a name with few copies is
// found sooner by queries than by reading a large directory.
constexpr std::uint64_t countFirst = 32;
// The bounds of what is remembered: directories, names in each (and runs
// per name, NameRuns::kMaxRuns); and the numbers one read of the directory
// takes in (a bit each).
constexpr std::size_t maxDirs = 4;
constexpr std::size_t maxNames = 64;
constexpr std::uint64_t readWindow = std::uint64_t(1) << 24;
constexpr std::uint64_t unlimited = UINT64_MAX;
constexpr std::size_t bufferSize = 64 * 1024;
// The most names one read at start tells apart, to pick those with the most
// numbered entries from.
constexpr std::size_t maxPrefetchNames = 1u << 16;

// The reads of a directory that searches have made.
std::atomic<std::uint64_t> directoryReads{0};

// Whether a path names something, links followed. A failed query for any
// reason counts as "not found": the create that follows reports it.
bool found(const std::string& path) {
    if (path.find('\0') != std::string::npos) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Where the extension begins: at the last ".", unless a "/" follows it.
std::size_t extensionAt(std::string_view name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '/') break;
        if (name[i] == '.') return i;
    }
    return name.size();
}

// The number that digits spell in decimal without sign or leading zero;
// none beyond 18 digits (a count no search reaches, never remembered).
std::optional<std::uint64_t> canonicalNumber(std::string_view digits) {
    if (digits.empty() || digits.size() > 18 || digits[0] == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

class Name {
public:
    explicit Name(const std::string& filename) : whole_(filename.empty() ? std::string("unnamed") : filename) {
        extAt_ = extensionAt(whole_);
    }
    const std::string& whole() const { return whole_; }
    std::string_view stem() const { return std::string_view(whole_).substr(0, extAt_); }
    std::string_view ext() const { return std::string_view(whole_).substr(extAt_); }
    // The name of candidate i: the name itself for 0, else "stem (i)ext".
    std::string candidate(std::uint64_t i) const {
        if (i == 0) return whole_;
        std::string s(stem());
        s.append(" (").append(std::to_string(i)).append(")").append(ext());
        return s;
    }
    // The number i when entry is the name of candidate i >= 1.
    std::optional<std::uint64_t> numberOf(std::string_view entry) const {
        const std::string_view s = stem(), e = ext();
        if (entry.size() < s.size() + e.size() + 4 || !entry.starts_with(s) || !entry.ends_with(e))
            return std::nullopt;
        std::string_view mid = entry.substr(s.size(), entry.size() - s.size() - e.size());
        if (!mid.starts_with(" (") || !mid.ends_with(')')) return std::nullopt;
        return canonicalNumber(mid.substr(2, mid.size() - 3));
    }

private:
    std::string whole_;
    std::size_t extAt_;
};

// The name and number whose candidate an entry of the directory is, if any:
// the extension is the entry's own, the number the " (n)" just before it.
// No two names have a candidate in common.
std::optional<std::pair<std::string, std::uint64_t>> numberedForm(std::string_view entry) {
    const std::size_t extAt = extensionAt(entry);
    const std::string_view body = entry.substr(0, extAt);
    const std::size_t open = body.rfind(" (");
    if (open == std::string_view::npos || !body.ends_with(')')) return std::nullopt;
    auto n = canonicalNumber(body.substr(open + 2, body.size() - open - 3));
    if (!n) return std::nullopt;
    std::string name(body.substr(0, open));
    name.append(entry.substr(extAt));
    return std::pair{std::move(name), *n};
}

// Whether the entry of the directory is there and is not a symbolic link.
bool takenEntry(int dirFd, const char* entry) {
    struct stat st;
    return ::fstatat(dirFd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode);
}

// File systems on which every change passes through this kernel's events.
bool changesSeenHere(long type) {
    switch (type) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
    }
}

// A name remembered, and its runs of numbers taken.
struct Family {
    std::string name;
    NameRuns runs;
    std::uint64_t lastUse = 0;
};

// A directory that is watched, and the names remembered in it.
class WatchedDir {
public:
    explicit WatchedDir(std::string path) : path_(std::move(path)) {}

    // The first number from `from` on whose candidate (prefix + its name) is
    // not found to exist; none when the directory cannot be watched.
    std::optional<std::uint64_t> search(const Name& n, const std::string& prefix, std::uint64_t from) {
        std::lock_guard lock(mutex_);
        if (!current()) return std::nullopt;
        Family* f = find(n.whole(), true);
        if (!f) {
            for (std::uint64_t i = from; i < from + countFirst; ++i)
                if (!found(prefix + n.candidate(i))) return i;
            from += countFirst;
            f = add(n.whole());
        }
        bool read = false;
        for (std::uint64_t i = from;;) {
            const std::uint64_t c = f->runs.next(i);
            if (c >= f->runs.limit() && !read) {
                read = true;
                if (!readFrom(*f, n) || !catchUp() || !(f = find(n.whole(), false))) return std::nullopt;
                continue;
            }
            if (!found(prefix + n.candidate(c))) return c;
            i = c + 1;
        }
    }

    // Reads the directory once for the names that have the most numbered
    // entries (up to maxNames) and remembers them as a search's read would.
    // The read runs without the lock, so that searches meanwhile are not
    // held up; when one of them took events from the queue meanwhile, the
    // read may miss a change and is dropped.
    void prefetch() {
        std::uint64_t seen;
        dev_t dev;
        ino_t ino;
        {
            std::lock_guard lock(mutex_);
            if (!current()) return;
            seen = changes_;
            dev = dev_;
            ino = ino_;
        }
        web::UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
        struct Found {
            std::vector<std::uint64_t> numbers; // taken, below the window's end
            std::uint64_t beyond = unlimited;   // the lowest taken past it
        };
        std::unordered_map<std::string, Found> names;
        auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
        for (;;) {
            const ssize_t got = ::getdents64(dir.get(), buffer.get(), bufferSize);
            if (got < 0) return;
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const dirent64*>(buffer.get() + at);
                at += e->d_reclen;
                if (e->d_type == DT_LNK) continue;
                auto form = numberedForm(e->d_name);
                if (!form) continue;
                auto it = names.find(form->first);
                if (it == names.end()) {
                    if (names.size() >= maxPrefetchNames) continue;
                    it = names.emplace(std::move(form->first), Found{}).first;
                }
                if (e->d_type == DT_UNKNOWN && !takenEntry(dir.get(), e->d_name)) continue;
                Found& f = it->second;
                if (form->second - 1 >= readWindow) f.beyond = std::min(f.beyond, form->second);
                else f.numbers.push_back(form->second);
            }
        }
        std::vector<std::pair<std::size_t, const std::string*>> most;
        for (const auto& [name, f] : names) most.emplace_back(f.numbers.size(), &name);
        const std::size_t keep = std::min(most.size(), maxNames);
        std::partial_sort(most.begin(), most.begin() + std::ptrdiff_t(keep), most.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        std::lock_guard lock(mutex_);
        if (changes_ != seen || !dir_ || dev_ != dev || ino_ != ino) return;
        for (std::size_t k = 0; k < keep && families_.size() < maxNames; ++k) {
            const std::string& name = *most[k].second;
            if (find(name, false)) continue; // a search read it meanwhile
            Found& f = names[name];
            std::sort(f.numbers.begin(), f.numbers.end());
            NameRuns& family = add(name)->runs;
            family.setLimit(f.beyond);
            for (std::size_t i = 0; i < f.numbers.size();) {
                std::size_t j = i + 1;
                while (j < f.numbers.size() && f.numbers[j] <= f.numbers[j - 1] + 1) ++j;
                if (f.numbers[i] >= family.limit()) break; // runs beyond the bound were forgotten
                family.append(f.numbers[i], std::min(f.numbers[j - 1] + 1, family.limit()));
                i = j;
            }
        }
        // What changed while the directory was read is applied now.
        catchUp();
    }

private:
    // Up to date and still the directory the path names, watched anew if need be.
    bool current() {
        if (dir_) catchUp();
        struct stat st;
        if (dir_ && (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)) forget();
        return dir_ || watch();
    }

    bool watch() {
        web::UniqueFd dir(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        struct statfs fs;
        if (!dir || ::fstat(dir.get(), &st) != 0 || ::fstatfs(dir.get(), &fs) != 0 || !changesSeenHere(long(fs.f_type)))
            return false;
        web::UniqueFd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // The watch goes on the directory opened, whatever its path names meanwhile.
        const std::string opened = "/proc/self/fd/" + std::to_string(dir.get());
        constexpr std::uint32_t mask =
            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (!events || ::inotify_add_watch(events.get(), opened.c_str(), mask) < 0) return false;
        dir_ = std::move(dir);
        events_ = std::move(events);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(bufferSize);
        return true;
    }

    void forget() {
        ++changes_;
        dir_.reset();
        events_.reset();
        families_.clear();
    }

    // Applies the events queued; false, with all forgotten, when the
    // directory is no longer watched.
    bool catchUp() {
        for (;;) {
            const ssize_t got = ::read(events_.get(), buffer_.get(), bufferSize);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (got <= 0) {
                forget();
                return false;
            }
            ++changes_;
            for (ssize_t at = 0; at < got;) {
                inotify_event e;
                std::memcpy(&e, buffer_.get() + at, sizeof e);
                const char* entry = buffer_.get() + at + sizeof e;
                at += ssize_t(sizeof e + e.len);
                if (e.mask & IN_Q_OVERFLOW) families_.clear();
                else if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    forget();
                    return false;
                }
                else if (e.len > 0) apply(entry);
            }
        }
    }

    // An entry changed: its number is known again from its status now.
    void apply(const char* entry) {
        auto form = numberedForm(entry);
        if (!form) return;
        if (Family* f = find(form->first, false)) {
            if (takenEntry(dir_.get(), entry)) f->runs.taken(form->second);
            else f->runs.notTaken(form->second);
        }
    }

    // Reads the directory for f's numbers from its limit on. Numbers past the
    // window are not taken in; up to the lowest of them none are taken.
    bool readFrom(Family& f, const Name& n) {
        directoryReads.fetch_add(1);
        const std::uint64_t base = f.runs.limit();
        std::vector<std::uint64_t> bits; // bit k: base + k is taken
        std::uint64_t beyond = unlimited;
        if (::lseek(dir_.get(), 0, SEEK_SET) != 0) return false;
        for (;;) {
            const ssize_t got = ::getdents64(dir_.get(), buffer_.get(), bufferSize);
            if (got < 0) return false;
            if (got == 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const dirent64*>(buffer_.get() + at);
                at += e->d_reclen;
                auto i = n.numberOf(e->d_name);
                if (!i || *i < base || e->d_type == DT_LNK) continue;
                if (e->d_type == DT_UNKNOWN && !takenEntry(dir_.get(), e->d_name)) continue;
                const std::uint64_t k = *i - base;
                if (k >= readWindow) {
                    beyond = std::min(beyond, *i);
                    continue;
                }
                if (k / 64 >= bits.size()) bits.resize(k / 64 + 1);
                bits[k / 64] |= std::uint64_t(1) << (k % 64);
            }
        }
        f.runs.setLimit(beyond);
        const std::uint64_t end = bits.size() * 64;
        auto bit = [&](std::uint64_t k) { return (bits[k / 64] >> (k % 64)) & 1; };
        // Once runs are forgotten, the limit is below what is left.
        for (std::uint64_t k = 0; k < end && base + k < f.runs.limit();) {
            if (!bit(k)) {
                ++k;
                continue;
            }
            std::uint64_t j = k;
            while (j < end && bit(j)) ++j;
            f.runs.append(base + k, base + j);
            k = j;
        }
        return true;
    }

    Family* find(const std::string& name, bool use) {
        for (Family& f : families_) {
            if (f.name != name) continue;
            if (use) f.lastUse = ++clock_;
            return &f;
        }
        return nullptr;
    }

    Family* add(const std::string& name) {
        if (families_.size() == maxNames) {
            auto oldest = std::min_element(families_.begin(), families_.end(),
                                           [](const Family& a, const Family& b) { return a.lastUse < b.lastUse; });
            families_.erase(oldest);
        }
        families_.push_back(Family{name, NameRuns(), ++clock_});
        return &families_.back();
    }

    std::mutex mutex_;
    const std::string path_;
    web::UniqueFd dir_, events_; // both set, or neither
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unique_ptr<char[]> buffer_; // events and directory entries are read into it
    std::vector<Family> families_;
    std::uint64_t clock_ = 0;
    std::uint64_t changes_ = 0; // event reads and forgettings: a read made meanwhile may be stale
};

// The directories watched, at most maxDirs, the least recently used dropped.
std::shared_ptr<WatchedDir> watchedDir(const std::string& path) {
    struct Entry {
        std::shared_ptr<WatchedDir> dir;
        std::string path;
        std::uint64_t lastUse;
    };
    struct Registry {
        std::mutex mutex;
        std::vector<Entry> dirs;
        std::uint64_t clock = 0;
    };
    static Registry* const registry = new Registry; // never destroyed: searches may run while the process ends
    std::lock_guard lock(registry->mutex);
    for (Entry& e : registry->dirs) {
        if (e.path != path) continue;
        e.lastUse = ++registry->clock;
        return e.dir;
    }
    if (registry->dirs.size() == maxDirs) {
        auto oldest = std::min_element(registry->dirs.begin(), registry->dirs.end(),
                                       [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        registry->dirs.erase(oldest);
    }
    registry->dirs.push_back({std::make_shared<WatchedDir>(path), path, ++registry->clock});
    return registry->dirs.back().dir;
}

} // namespace

namespace {

// The path a search watches for the candidates joined to dir.
std::string watchedPath(const std::string& dir) {
    const std::string one = web::joinPath(dir, "x");
    const std::string base = one.substr(0, one.size() - 1);
    return base.empty() ? "." : base == "/" ? base : base.substr(0, base.size() - 1);
}

} // namespace

void prefetchFreeNames(const std::string& dir) { watchedDir(watchedPath(dir))->prefetch(); }

void prefetchFreeNamesInBackground(const std::string& dir) {
    // When no pool thread can be had, the first search reads the directory
    // itself, as it would anyway.
    web::runInBackground([dir] {
        // Only time no other thread of the machine wants: the first requests
        // never wait for it. The pool thread gets its own policy back after.
        sched_param none{};
        int policy = SCHED_OTHER;
        sched_param was{};
        ::pthread_getschedparam(::pthread_self(), &policy, &was);
        ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
        prefetchFreeNames(dir);
        ::pthread_setschedparam(::pthread_self(), policy, &was);
    });
}

std::uint64_t freeNameDirectoryReads() { return directoryReads.load(); }

FreeName freeName(const std::string& dir, const std::string& filename, std::uint64_t first) {
    const Name n(filename);
    std::string path = web::joinPath(dir, n.candidate(first));
    if (!found(path)) return {std::move(path), first};
    // A name of one element that joining leaves as it is: every candidate is
    // the directory's path, then the candidate's name.
    const std::string& whole = n.whole();
    const bool plain = whole != "." && whole != ".." && whole.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    const std::string prefix = plain ? web::joinPath(dir, whole) : std::string();
    if (plain && prefix.size() + 24 < PATH_MAX) {
        std::string base = prefix.substr(0, prefix.size() - whole.size());
        const std::string dirPath = base.empty() ? "." : base == "/" ? base : base.substr(0, base.size() - 1);
        if (auto i = watchedDir(dirPath)->search(n, base, first + 1)) return {base + n.candidate(*i), *i};
    }
    for (std::uint64_t i = first + 1;; ++i) {
        path = web::joinPath(dir, n.candidate(i));
        if (!found(path)) return {std::move(path), i};
    }
}

std::expected<CreatedFile, std::string> createFree(const std::string& dir, const std::string& filename) {
    std::uint64_t first = 0;
    for (;;) {
        FreeName c = freeName(dir, filename, first);
        if (c.path.find('\0') != std::string::npos) return std::unexpected(web::fsError("open", c.path, EINVAL));
        int fd = ::open(c.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return CreatedFile{web::UniqueFd(fd), std::move(c.path)};
        if (errno != EEXIST) return std::unexpected(web::fsError("open", c.path, errno));
        first = c.number + 1;
    }
}

std::string uniquePath(const std::string& dir, const std::string& filename) { return freeName(dir, filename).path; }
