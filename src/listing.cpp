#include "handlers.hpp"

web::Handler handleList(std::string dropDir) {
    return [dropDir = std::move(dropDir)](web::ResponseWriter& w, web::Request&) {
        web::httpError(w, "not implemented", 501);
    };
}

std::string formatBytes(std::int64_t n) { return std::to_string(n) + " B"; }
