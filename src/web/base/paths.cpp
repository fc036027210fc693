/*
 * Cleans, joins and takes apart paths as text. cleanPath first asks alreadyClean, and only a path
 * that needs changes is rebuilt element by element. joinPath puts a slash between its parts and
 * leaves any doubled slash or ".." to cleanPath.
 */
#include "web/base/paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace web {

namespace {

// Whether cleanPath would give the path back unchanged: no empty, "." or
// ".." element and no trailing slash (the root alone is clean).
bool alreadyClean(std::string_view path) {
    // Reads path[0] unchecked, so the caller must have ruled out an empty path, as cleanPath does.
    std::size_t i = path[0] == '/' ? 1 : 0;
    if (i == path.size()) return i == 1;
    for (;;) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view element = path.substr(i, end - i);
        if (element.empty() || element == "." || element == "..") return false;
        if (end == path.size()) return true;
        i = end + 1;
    }
}

} // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    if (alreadyClean(path)) return std::string(path);
    const bool rooted = path[0] == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted) out.push_back('/');
    // Where ".." may no longer remove an element: past the root, or past
    // leading ".." elements of a relative path.
    std::size_t dotdot = out.size();
    std::size_t i = 0;
    const std::size_t n = path.size();
    while (i < n) {
        if (path[i] == '/') {
            ++i;
        } else if (path[i] == '.' && (i + 1 == n || path[i + 1] == '/')) {
            ++i;
        } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
            // For "/a/../../b", the first ".." cuts "/a" back to "/", the second finds nothing
            // beyond dotdot and is dropped, and the result is "/b".
            i += 2;
            if (out.size() > dotdot) {
                // Walks back to the slash before the last element and drops both: "a/b" becomes
                // "a".
                std::size_t cut = out.size() - 1;
                while (cut > dotdot && out[cut] != '/') --cut;
                out.resize(cut);
            } else if (!rooted) {
                if (!out.empty()) out.push_back('/');
                out.append("..");
                // A ".." kept here must survive the next one, so "../.." keeps both.
                dotdot = out.size();
            }
        } else {
            // The root already ends in a slash, and the first element of a relative path must not
            // get one.
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
            while (i < n && path[i] != '/') out.push_back(path[i++]);
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    // Without this case an empty a would turn a relative b into a rooted path.
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    std::string s;
    s.reserve(a.size() + 1 + b.size());
    s.append(a).push_back('/');
    s.append(b);
    return cleanPath(s);
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path);
}

} // namespace web
