// POST /upload: the form's files stored under free names in the drop directory.
#include "handlers.hpp"

#include "copy_content.hpp"
#include "free_names.hpp"
#include "throttle.hpp"
#include "upload_progress.hpp"
#include "web/base/logger.hpp"
#include "web/base/paths.hpp"
#include "web/codec/address.hpp"
#include "web/codec/json.hpp"
#include "web/http/refuse.hpp"
#include "web/net/eventloop.hpp"
#include "web/serve/filesync.hpp"
#include "web/serve/multipart.hpp"
#include "web/serve/tempfile.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The record of one stored file; its JSON form is {"saved":NAME}.
struct savedFile {
    std::string Saved;
};

// The token check: the same answer as comparing the bytes, in a time that
// does not tell how many leading bytes matched.
bool sameToken(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff = diff | static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

std::string replyJson(const std::vector<savedFile>& saved) {
    std::string out;
    auto object = [&](const savedFile& s) {
        out.append("{\"saved\":");
        web::appendJsonString(out, s.Saved);
        out.push_back('}');
    };
    if (saved.size() == 1) {
        object(saved.front());
        return out;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < saved.size(); ++i) {
        if (i > 0) out.push_back(',');
        object(saved[i]);
    }
    out.push_back(']');
    return out;
}

// The Content-Length the request announced, when it has one.
std::optional<std::uint64_t> announcedLength(const web::Request& req) {
    if (!req.headers.has("Content-Length")) return std::nullopt;
    const std::string_view v = req.headers.value("Content-Length");
    std::uint64_t n = 0;
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return n;
}

} // namespace

web::Handler handleUpload(std::string dropDir, std::string authToken, UploadBoard* uploads) {
    // Wrong tokens by client address: past ten a minute, an address gets
    // about one answer a second, however many connections it opens.
    auto guesses = std::make_shared<web::FailureThrottle>();
    return [dropDir = std::move(dropDir), authToken = std::move(authToken),
            guesses, uploads](web::ResponseWriter& w, web::Request& req) {
        // The token first, before a byte of the body is read. A right one
        // never waits; a wrong or missing one waits its address's turn, on
        // the loop's timer.
        if (!authToken.empty() && !sameToken(req.headers.value("X-Auth"), authToken)) {
            const std::string_view from = web::hostOf(req.remoteAddr);
            auto verdict = guesses->failed(from);
            if (verdict.announce) web::logLine("upload: too many wrong tokens from " + std::string(from) + "; slowing down");
            web::sleepFor(std::chrono::ceil<std::chrono::milliseconds>(verdict.delay));
            web::httpError(w, "unauthorized", 401);
            return;
        }
        // On the board from here to the reply, when there is one.
        std::unique_ptr<UploadBoard::Ticket> ticket;
        std::optional<CountedBody> counted;
        web::Body* body = req.body;
        if (uploads) {
            ticket = uploads->start(req.remoteAddr, announcedLength(req));
            body = &counted.emplace(*req.body, *ticket);
        }
        auto form = web::parseMultipartForm(req, *body);
        if (!form) {
            web::httpError(w, form.error(), 400);
            return;
        }
        const auto files = form->filesNamed("file");
        if (files.empty()) {
            web::httpError(w, "no file", 400);
            return;
        }
        std::vector<savedFile> saved;
        saved.reserve(files.size());
        std::vector<std::string> logged; // the log line of each file stored
        std::string failure;             // the 500's text, when a file cannot be stored
        // Every file's data is on disk before the reply, and so are the
        // directory's entries, once for all of them: a file is kept once the
        // client reads "saved".
        auto store = [&] {
            for (const web::FilePart* part : files) {
                auto content = part->open();
                if (!content) {
                    failure = content.error();
                    break;
                }
                auto created = createFree(dropDir, web::baseName(part->filename));
                if (!created) {
                    failure = created.error();
                    break;
                }
                CopyResult copied = copyContent(*content, created->fd.get(), created->path);
                if (copied.error.empty())
                    if (auto synced = web::syncData(created->fd.get(), created->path); !synced) copied.error = synced.error();
                created->fd.reset();
                if (!copied.error.empty()) {
                    failure = copied.error;
                    break;
                }
                std::string stored = web::baseName(created->path);
                char count[32];
                std::snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(copied.bytes));
                logged.push_back("saved " + stored + " (" + count + " bytes) from " + req.remoteAddr);
                saved.push_back(savedFile{std::move(stored)});
            }
            if (saved.empty()) return;
            // Shared with the uploads that wait at the same time: one sync that
            // begins after this request's entries covers them all.
            if (auto synced = web::syncDirectoryShared(dropDir); !synced) {
                failure = synced.error();
                return;
            }
            for (const std::string& line : logged) web::logLine(line);
        };
        // Names, copies and syncs wait on the disk: they go to the pool.
        if (!web::runBlockingOrRefuse(w, req, store)) return;
        if (!failure.empty()) {
            web::httpError(w, failure, 500);
            return;
        }
        w.header().set("Content-Type", "application/json");
        w.write(replyJson(saved));
    };
}
