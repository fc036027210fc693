#include "handlers.hpp"

#include "send_page.hpp"

web::Router routes(const std::string& dropDir, const std::string& authToken, const RouteOptions& options) {
    web::Router mux;
    mux.handle("GET /{$}", healthCheck);
    // Every handler runs on its connection's task; the disk work that may
    // block (copies, syncs, directory reads) they hand to the pool.
    mux.handle("POST /upload", handleUpload(dropDir, authToken, options.uploads));
    mux.handle("GET /files", handleList(dropDir));
    mux.handle("GET /download", handleDownload(dropDir));
    if (options.sendPage) mux.handle("GET /send", handleSendPage());
    return mux;
}

void healthCheck(web::ResponseWriter& w, web::Request&) { w.write("ok"); }
