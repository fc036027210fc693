/*
 * Writes a response's head into the caller's HeadText in one pass over the fields, noting on the
 * way whether a Date is among them.
 */
#include "web/codec/head.hpp"

#include "web/codec/status.hpp"

namespace web {

void serializeHead(HeadText& text, unsigned version, int status, const Headers& fields, std::string_view date,
                   ConnectionLine connection) {
    text.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ").number(std::uint64_t(status)).append(" ");
    text.append(statusText(status)).append("\r\n");
    bool hasDate = false;
    for (const auto& [k, v] : fields.fields()) {
        // The connection argument alone decides this line; copying a stored field as well could
        // send two that disagree.
        if (equalsIgnoreCase(k, "Connection")) continue;
        if (equalsIgnoreCase(k, "Date")) hasDate = true;
        text.append(k).append(": ").append(v).append("\r\n");
    }
    if (!hasDate) text.append("Date: ").append(date).append("\r\n");
    switch (connection) {
    case ConnectionLine::Close: text.append("Connection: close\r\n"); break;
    case ConnectionLine::KeepAlive: text.append("Connection: keep-alive\r\n"); break;
    case ConnectionLine::None: break;
    }
    text.append("\r\n");
}

} // namespace web
