// How a request's body is framed, from its head, over one table: the steps
// a connection takes (a length beside a transfer coding hidden, the head
// parsed, the framing checked) give the body's framing or the refusal.
// Each head is also read as a connection may get it: the parser takes the
// request line first, and the fields come on their own.
#include "web/codec/framing.hpp"

#include "web/codec/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include <limits>
#include <string>
#include <vector>

namespace {

// The framing of the head: "none", "length N" or "chunked", with ", closes"
// when a length gave way to the coding (the connection must close after
// the answer); else "refused 400" or "refused 501", the answer before the
// connection closes. A head the parser refuses itself is answered 400 too
// (which of the two refuses it may differ between Boost versions).
std::string framing(const std::string& requestLine, std::string fields, bool lineFirst) {
    web::Request req;
    web::RequestParser parser(req);
    parser.header_limit(1 << 20);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    bool hidden = false;
    if (lineFirst) {
        std::string line = requestLine;
        const std::size_t used = parser.put(boost::asio::buffer(line), ec);
        if (used != line.size()) return "the parser did not take the request line alone";
        hidden = web::hideLengthBesideCoding(fields.data(), fields.size(), false);
        parser.put(boost::asio::buffer(fields), ec);
    } else {
        std::string head = requestLine + fields;
        hidden = web::hideLengthBesideCoding(head.data(), head.size());
        parser.put(boost::asio::buffer(head), ec);
    }
    if (ec == boost::beast::http::error::need_more && parser.is_header_done()) ec = {};
    if (ec || !parser.is_header_done()) return "refused 400";
    if (int status = web::framingStatus(req.headers, req.version)) return "refused " + std::to_string(status);
    std::string out = parser.chunked()          ? "chunked"
                      : parser.content_length() ? "length " + std::to_string(*parser.content_length())
                                                : "none";
    return hidden ? out + ", closes" : out;
}

struct Case {
    std::string method;
    unsigned version; // 10 or 11
    std::vector<std::string> fields;
    std::string framing;
};

} // namespace

TEST(Framing, Table) {
    const std::vector<Case> cases = {
        // No body, a length, a coding; the method decides nothing.
        {"GET", 11, {"Host: a"}, "none"},
        {"POST", 11, {"Content-Length: 5"}, "length 5"},
        {"GET", 11, {"Content-Length: 5"}, "length 5"},
        {"POST", 10, {"Content-Length: 5"}, "length 5"},
        {"POST", 11, {"Transfer-Encoding: chunked"}, "chunked"},
        {"POST", 11, {"transfer-encoding: Chunked"}, "chunked"},
        {"POST", 11, {"Transfer-Encoding: \tchunked "}, "chunked"},
        // Empty list elements count for nothing.
        {"POST", 11, {"Transfer-Encoding: , chunked,"}, "chunked"},
        // A coding on HTTP/1.0, which has none.
        {"POST", 10, {"Transfer-Encoding: chunked"}, "refused 400"},
        {"POST", 10, {"Transfer-Encoding: gzip"}, "refused 400"},
        // Codings we cannot undo, chunked last or alone.
        {"POST", 11, {"Transfer-Encoding: gzip"}, "refused 501"},
        {"POST", 11, {"Transfer-Encoding: identity"}, "refused 501"},
        {"POST", 11, {"Transfer-Encoding: xchunked"}, "refused 501"},
        {"POST", 11, {"Transfer-Encoding: gzip, chunked"}, "refused 501"},
        // Several fields are one list, in their order.
        {"POST", 11, {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, "refused 501"},
        {"POST", 11, {"Transfer-Encoding: chunked", "Host: a", "Transfer-Encoding: gzip"}, "refused 400"},
        // chunked not last, twice, with parameters; a field with no coding.
        {"POST", 11, {"Transfer-Encoding: chunked, gzip"}, "refused 400"},
        {"POST", 11, {"Transfer-Encoding: chunked, chunked"}, "refused 400"},
        {"POST", 11, {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, "refused 400"},
        {"POST", 11, {"Transfer-Encoding: chunked;x=1"}, "refused 400"},
        {"POST", 11, {"Transfer-Encoding: chunked ; x"}, "refused 400"},
        {"POST", 11, {"Transfer-Encoding:"}, "refused 400"},
        {"POST", 11, {"Transfer-Encoding: , ,"}, "refused 400"},
        // A length beside a coding gives way to it, wherever each stands and
        // however many lengths there are; the connection then closes.
        {"POST", 11, {"Content-Length: 3", "Transfer-Encoding: chunked"}, "chunked, closes"},
        {"POST", 11, {"Transfer-Encoding: chunked", "content-length: 30"}, "chunked, closes"},
        {"POST", 11, {"Content-Length: 3", "Host: a", "Content-Length: 4", "Transfer-Encoding: chunked"},
         "chunked, closes"},
        {"POST", 11, {"Content-Length: 3", "Transfer-Encoding: gzip"}, "refused 501"},
        // Only those two fields count, by their whole names, not by what a
        // value says.
        {"POST", 11, {"Content-Length-Note: 3", "Transfer-Encoding: chunked"}, "chunked"},
        {"POST", 11, {"X-Note: Transfer-Encoding: chunked", "Content-Length: 5"}, "length 5"},
        {"POST", 11, {"X-Transfer-Encoding: chunked", "Content-Length: 5"}, "length 5"},
    };
    for (const auto& c : cases) {
        const std::string line = c.method + " /up HTTP/1." + (c.version == 11 ? "1" : "0") + "\r\n";
        std::string fields;
        for (const auto& f : c.fields) fields += f + "\r\n";
        fields += "\r\n";
        for (bool lineFirst : {false, true})
            EXPECT_EQ(framing(line, fields, lineFirst), c.framing)
                << line << fields << (lineFirst ? "(the request line taken first)" : "");
    }
}
