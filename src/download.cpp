#include "handlers.hpp"

#include "web/base/paths.hpp"
#include "web/codec/query.hpp"
#include "web/serve/fileserver.hpp"

// GET /download?name=NAME: the stored file NAME. Only the last component of
// the name counts, so no name reaches outside the drop directory; "." and
// "/" name the drop directory itself and ".." its parent, which the
// responder answers with a redirect, never a listing.
web::Handler handleDownload(std::string dropDir) {
    return [dropDir = std::move(dropDir)](web::ResponseWriter& w, web::Request& req) {
        std::string name = web::queryValue(web::parseQuery(req.rawQuery).values, "name");
        if (name.empty()) {
            web::httpError(w, "missing name", 400);
            return;
        }
        web::serveFile(w, req, web::joinPath(dropDir, web::baseName(name)));
    };
}
