// The static-file responder: serves one file of the file system with its
// content type, length and modification time, byte ranges and conditional
// requests. It knows nothing of where the path came from; the caller has
// reduced it to what may be served.
#pragma once

#include "web/codec/request.hpp"
#include "web/http/response.hpp"

#include <string_view>

namespace web {

// Answers the request with the file at path:
//   - the file is opened once (the name after the last "/" cleaned as a
//     rooted path) and closed before this returns;
//   - a failure to open it or read its status is 404, 403 or 500 (openFailure);
//   - a directory is a 301 to the request path's last segment with "/" (and
//     the raw query), no body;
//   - otherwise "Last-Modified", the conditional headers (412, 304), the
//     content type (extension table, else sniffing), "Range" and "If-Range"
//     (206, multipart/byteranges, 416), "Accept-Ranges" and an exact
//     "Content-Length"; the body goes out with sendfile, none for HEAD.
void serveFile(ResponseWriter& w, const Request& req, std::string_view path);

struct OpenFailure {
    int status;
    std::string_view text;
};
// The answer to a failed open or status read, by errno: ENOENT and ENOTDIR
// are 404 "404 page not found", EACCES and EPERM 403 "403 Forbidden", the rest
// 500 "500 Internal Server Error".
OpenFailure openFailure(int err);

} // namespace web
