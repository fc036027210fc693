// The drop server's routes and its four handlers.
#pragma once

#include "web/http/router.hpp"

#include <cstdint>
#include <string>

class UploadBoard;

// What the settings add to the routes.
struct RouteOptions {
    bool sendPage = false;         // SEND_PAGE=1: GET /send
    UploadBoard* uploads = nullptr; // where uploads in flight are shown; null: nowhere
};

// The route table: the health check, upload, listing and download, and the
// send page when it is on.
web::Router routes(const std::string& dropDir, const std::string& authToken, const RouteOptions& options = {});

// "ok", typed by sniffing.
void healthCheck(web::ResponseWriter& w, web::Request& req);

// POST /upload: checks the token, parses the form, stores each "file" part
// under a free name and answers with the stored names as JSON. With a board,
// the body is read through it while the upload is in flight.
web::Handler handleUpload(std::string dropDir, std::string authToken, UploadBoard* uploads = nullptr);
// GET /files: the streamed HTML listing of the drop directory.
web::Handler handleList(std::string dropDir);
// GET /download?name=...: one stored file, with ranges and conditions.
web::Handler handleDownload(std::string dropDir);

