// GET /files: the drop directory as one HTML page.
//
// The page is a single line: the head, one item per entry that is not a
// directory, the tail. It is streamed, never assembled: the head goes first,
// each item as soon as it is formatted, the tail last. Only the sorted names
// are held in memory, so a directory of a million files costs its names, not
// its page.
#include "handlers.hpp"

#include "http/files/dirlist.hpp"
#include "http/formats/escape.hpp"

#include <charconv>
#include <iterator>
#include <string_view>

namespace {

constexpr std::string_view kHead =
    "<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Drops</title></head><body><h1>Drops</h1><ul>";
constexpr std::string_view kTail = "</ul></body></html>";

static_assert(kHead.size() == 146);

} // namespace

web::Handler handleList(std::string dropDir) {
    return [dropDir = std::move(dropDir)](web::ResponseWriter& w, web::Request&) {
        auto dir = web::DirListing::read(dropDir);
        if (!dir) {
            web::httpError(w, dir.error(), 500);
            return;
        }
        w.header().set("Content-Type", "text/html; charset=utf-8");
        // Writes that fail (the client has gone) change nothing: the page
        // runs to its end.
        w.write(kHead);
        std::string item;
        for (std::size_t i = 0; i < dir->size(); ++i) {
            if (dir->isDir(i)) continue;
            // One status lookup per item, taken as it is written; an entry
            // removed since the listing was read is left out.
            auto st = dir->status(i);
            if (!st) continue;
            const std::string_view name = dir->name(i);
            item.assign("<li><a href=\"/download?name=");
            web::appendQueryEscape(item, name);
            item.append("\">");
            web::appendHtmlEscape(item, name);
            item.append("</a> (");
            item.append(formatBytes(st->st_size));
            item.append(")</li>");
            w.write(item);
        }
        w.write(kTail);
    };
}

std::string formatBytes(std::int64_t n) {
    char buf[64];
    if (n < 1024) {
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        std::string s(buf, r.ptr);
        s.append(" B");
        return s;
    }
    // Units of 1024, chosen on the unrounded value; TB takes everything above.
    static constexpr std::string_view units[] = {"KB", "MB", "GB", "TB"};
    double v = double(n) * 0x1p-10;
    std::size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v *= 0x1p-10;
        ++u;
    }
    // Correctly rounded to one decimal on the double's exact value, a tie to
    // the even digit; no locale.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    std::string s(buf, r.ptr);
    s.push_back(' ');
    s.append(units[u]);
    return s;
}
