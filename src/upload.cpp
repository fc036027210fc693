#include "handlers.hpp"

web::Handler handleUpload(std::string dropDir, std::string authToken) {
    return [dropDir = std::move(dropDir), authToken = std::move(authToken)](web::ResponseWriter& w, web::Request&) {
        web::httpError(w, "not implemented", 501);
    };
}

std::string uniquePath(const std::string& dir, const std::string& filename) { return dir + "/" + filename; }
