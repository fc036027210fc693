#include "handlers.hpp"

web::Handler handleDownload(std::string dropDir) {
    return [dropDir = std::move(dropDir)](web::ResponseWriter& w, web::Request&) {
        web::httpError(w, "not implemented", 501);
    };
}
