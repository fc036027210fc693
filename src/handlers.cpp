#include "handlers.hpp"

#include "http/io/blocking.hpp"

web::Router routes(const std::string& dropDir, const std::string& authToken) {
    web::Router mux;
    mux.handle("GET /{$}", healthCheck);
    // An upload waits on its client and copies whole files; a listing looks
    // up every entry of the directory: both run off the event loops. An
    // upload of at most 1 MiB is over sooner than a hand-over to a thread.
    mux.handle("POST /upload", web::offloaded(handleUpload(dropDir, authToken), 1024 * 1024));
    mux.handle("GET /files", web::offloaded(handleList(dropDir)));
    mux.handle("GET /download", handleDownload(dropDir));
    return mux;
}

void healthCheck(web::ResponseWriter& w, web::Request&) { w.write("ok"); }
