/*
 * Support code for fuzz targets: it reports broken properties, makes bytes printable, manages
 * scratch directories, counts open descriptors and cuts the fuzzer's input into numbers and
 * strings. A broken property ends the process through abort, which runs no exit handlers, so the
 * scratch directories of such a run stay on disk. The Input methods share one read position, so
 * the order of calls decides which bytes each one gets.
 */
#include "fuzzing.hpp"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Being weak, the symbol has a null address when no sanitizer runtime is linked in; fail() tests
// for that before calling it.
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

namespace fuzzing {

namespace {

std::vector<std::string>& scratchDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

void removeScratchDirs() {
    for (const auto& d : scratchDirs()) removeTree(d);
}

} // namespace

void fail(std::string_view property, std::string_view detail) {
    std::string text = show(detail);
    // The limit applies to the escaped text, where one binary byte takes four characters.
    if (text.size() > 12000) text = text.substr(0, 12000) + "...";
    std::string msg = "==== property broken: " + std::string(property) + "\n==== " + text;
    // Through the sanitizer's report channel where there is one: libFuzzer
    // keeps it open when -close_fd_mask hides the program's standard error.
    if (&__sanitizer_report_error_summary != nullptr) {
        __sanitizer_report_error_summary(msg.c_str());
    } else {
        std::fprintf(stderr, "%s\n", msg.c_str());
        std::fflush(stderr);
    }
    std::abort();
}

std::string show(std::string_view bytes) {
    std::string out;
    // Unsigned, so that byte 0xff prints as \xff and is not sign-extended to a longer number that
    // buf would cut short.
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

std::string quote(std::string_view v) {
    std::string s = "\"";
    for (char c : v) {
        if (c == '"' || c == '\\') s.push_back('\\');
        s.push_back(c);
    }
    return s + "\"";
}

std::string makeTempDir(std::string_view tag) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brimlet-fuzz-" + std::string(tag) + "-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, so afterwards tmpl is the real path.
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    // The list is made before the exit handler is registered, so that it is
    // still there when the handler runs.
    std::vector<std::string>& dirs = scratchDirs();
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(removeScratchDirs); });
    dirs.push_back(tmpl);
    return tmpl;
}

void removeTree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Owner rights are added before the iterator steps on and enters the directory, so that
        // remove_all can later empty it. Links are left out because changing permissions follows
        // them and would reach outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

int openFdCount() {
    // Sockets, pipes and files: what a request could leave open. Directories
    // and inotify instances are the process's own (the free-name search
    // keeps a watch on the drop directory for as long as it likes).
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            // Besides "." and "..", this skips the descriptor opendir holds for this very listing.
            if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            // readlink writes no terminator; the zeroed last byte serves as one.
            char target[64] = {};
            ::readlink(path.c_str(), target, sizeof target - 1);
            struct stat st {};
            if (std::string_view(target).starts_with("anon_inode:inotify")) continue;
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Takes one byte for each byte max occupies, highest first, then reduces the result to 0..max.
// With max 300, the bytes 0x01 0x2d make 301, which gives 0. A max of 0 uses up no input.
std::uint64_t Input::upTo(std::uint64_t max) {
    if (max == 0) return 0;
    std::uint64_t v = 0;
    for (std::uint64_t range = max; range > 0; range >>= 8) v = (v << 8) | byte();
    // For the largest max, max + 1 would wrap to 0 and the remainder would divide by zero.
    return max == ~std::uint64_t(0) ? v : v % (max + 1);
}

// Asking for more than is left gives what is left. The view points into the input and is no copy.
std::string_view Input::bytes(std::size_t n) {
    n = std::min(n, left());
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
}

// The separator is consumed but not returned: "ab,c" split at a comma gives "ab" and leaves "c".
// Without a separator the rest is taken.
std::string_view Input::until(char separator) {
    const std::uint8_t* q = p_;
    while (q != end_ && *q != std::uint8_t(separator)) ++q;
    std::string_view s(reinterpret_cast<const char*>(p_), std::size_t(q - p_));
    p_ = q == end_ ? q : q + 1;
    return s;
}

} // namespace fuzzing
