// GET /files: the drop directory as one HTML page.
//
// The page is a single line: the head, one item per entry that is not a
// directory, the tail. It is streamed, never assembled: the head goes first,
// each item as soon as it is formatted, the tail last. Only the sorted names
// are held in memory, so a directory of a million files costs its names, not
// its page; listings in progress at once share them where they may. The
// handler runs on its connection's task: the directory's read and the
// entries' lookups go to the pool, the writes wait on the loop.
#include "handlers.hpp"

#include "byte_count.hpp"

#include "web/codec/escape.hpp"
#include "web/http/refuse.hpp"
#include "web/serve/dirreads.hpp"
#include "web/serve/dirwalk.hpp"

#include <charconv>
#include <iterator>
#include <memory>
#include <string_view>

namespace {

constexpr std::string_view kHead =
    "<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Drops</title></head><body><h1>Drops</h1><ul>";
constexpr std::string_view kTail = "</ul></body></html>";

static_assert(kHead.size() == 146);

// The most of a page that waits in the kernel unsent. Pages are made as the
// client reads them: one that reads nothing holds this much, and a thousand
// of them cost the loops only what they are sent.
constexpr std::size_t kUnsentPage = 128 * 1024;

} // namespace

web::Handler handleList(std::string dropDir) {
    auto reads = std::make_shared<web::SharedDirReads>(std::move(dropDir));
    return [reads](web::ResponseWriter& w, web::Request& req) {
        // Listings asked for at once share one read of the directory, made
        // after all of them were asked.
        auto dir = reads->read();
        if (!dir && dir.error().noThread) return web::refuseForNoThread(w, req, dir.error().noThread);
        if (!dir) return web::httpError(w, dir.error().text, 500);
        w.header().set("Content-Type", "text/html; charset=utf-8");
        w.limitUnsent(kUnsentPage);
        // Writes that fail (the client has gone) change nothing: the page
        // runs to its end.
        w.write(kHead);
        std::string item;
        // Directories are skipped. Each size is looked up just before its
        // item is written, a batch at a time; an entry removed since the
        // directory was read is left out.
        web::DirWalk files(**dir);
        while (auto f = files.next()) {
            item.assign("<li><a href=\"/download?name=");
            web::appendQueryEscape(item, f->name);
            item.append("\">");
            web::appendHtmlEscape(item, f->name);
            item.append("</a> (");
            item.append(formatBytes(f->size));
            item.append(")</li>");
            w.write(item);
        }
        w.write(kTail);
    };
}
