#include "handlers.hpp"

web::Router routes(const std::string& dropDir, const std::string& authToken) {
    web::Router mux;
    mux.handle("GET /{$}", healthCheck);
    mux.handle("POST /upload", handleUpload(dropDir, authToken));
    mux.handle("GET /files", handleList(dropDir));
    mux.handle("GET /download", handleDownload(dropDir));
    return mux;
}

void healthCheck(web::ResponseWriter& w, web::Request&) { w.write("ok"); }
