/*
 * Cuts a request-target at its first "?" into path and query, after dropping a leading scheme and
 * authority.
 */
#include "web/codec/request.hpp"

#include <algorithm>

namespace web {

void splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
    // An absolute-form target carries a scheme and authority before the path.
    if (!target.empty() && target[0] != '/') {
        if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
            auto slash = target.find('/', scheme + 3);
            auto q = target.find('?', scheme + 3);
            std::size_t start = std::min(slash, q);
            target = start == std::string_view::npos ? std::string_view{} : target.substr(start);
        }
    }
    auto q = target.find('?');
    path.assign(target.substr(0, q));
    rawQuery.assign(q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
}

} // namespace web
