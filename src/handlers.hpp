// The drop server's routes and its four handlers.
#pragma once

#include "http/protocol/router.hpp"

#include <cstdint>
#include <string>

// The route table: the health check, upload, listing and download.
web::Router routes(const std::string& dropDir, const std::string& authToken);

// "ok", typed by sniffing.
void healthCheck(web::ResponseWriter& w, web::Request& req);

// POST /upload: checks the token, parses the form, stores each "file" part
// under a free name and answers with the stored names as JSON.
web::Handler handleUpload(std::string dropDir, std::string authToken);
// GET /files: the streamed HTML listing of the drop directory.
web::Handler handleList(std::string dropDir);
// GET /download?name=...: one stored file, with ranges and conditions.
web::Handler handleDownload(std::string dropDir);

// A path in dir for filename that names nothing yet: the name itself, else
// "stem (n)ext" with the lowest free n.
std::string uniquePath(const std::string& dir, const std::string& filename);
// A byte count in units of 1024 with one decimal ("1.5 KB"), or "N B".
std::string formatBytes(std::int64_t n);
