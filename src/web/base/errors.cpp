/*
 * Turns error numbers and codes into lower-case text; both fsError forms end in the one that takes
 * an errno.
 */
#include "web/base/errors.hpp"

#include <cctype>
#include <cstring>

namespace web {

std::string lowerCase(std::string text) {
    // tolower is defined only for EOF and unsigned char values, so a negative char must be
    // converted first.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string lowerReason(int err) { return lowerCase(std::strerror(err)); }

std::string lowerReason(const std::error_code& ec) { return lowerCase(ec.message()); }

std::string fsError(std::string_view op, std::string_view path, int err) {
    std::string s;
    s.append(op).append(" ").append(path).append(": ").append(lowerReason(err));
    return s;
}

std::string fsError(std::string_view op, std::string_view path, std::error_code ec) {
    return fsError(op, path, ec.value());
}

} // namespace web
