// Header values with parameters: Content-Type and Content-Disposition.
#include "web/codec/mediatype.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// "value;k=v;k=v", or "error" when the value does not parse.
std::string render(const std::expected<web::MediaType, std::string>& mt) {
    // The parser's own error text is dropped, so the tables fix which inputs fail but not the
    // wording.
    if (!mt) return "error";
    std::string out = mt->value;
    // Values go in as decoded, with no quoting added back. A value that itself holds a semicolon,
    // as in "a b;c", therefore looks like two parameters in the expected text.
    for (const auto& [k, v] : mt->params) out.append(";").append(k).append("=").append(v);
    return out;
}

// The type and the parameter names come out in lower case, so "a=1; A=2" counts as a duplicate and
// fails. Blanks around the whole value and around semicolons are dropped, but blanks around "="
// are an error. Inside quotes a backslash escapes a quote or another backslash: x\"y\\z is read as
// x"y\z.
TEST(MediaType, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"multipart/form-data; boundary=abc", "multipart/form-data;boundary=abc"},
        {"  Multipart/Form-Data ;BOUNDARY=\"a b;c\"  ", "multipart/form-data;boundary=a b;c"},
        {"text/plain; charset=utf-8; format=flowed", "text/plain;charset=utf-8;format=flowed"},
        {"text/plain;", "text/plain"},
        {"text/plain;; a=1", "text/plain;a=1"},
        {"a/b; q=\"x\\\"y\\\\z\"", "a/b;q=x\"y\\z"},
        {"a/b; q=\"C:\\dir\\f\"", "a/b;q=C:\\dir\\f"}, // a lone backslash is a byte
        {"a/b; q=\"\"", "a/b;q="},
        {"", "error"},
        {"text", "error"},
        {"text/", "error"},
        {"/plain", "error"},
        {"text/plain charset=utf-8", "error"},
        {"text/plain; charset", "error"},
        {"text/plain; charset=", "error"},
        {"text/plain; =x", "error"},
        {"text/plain; a = 1", "error"},
        {"text/plain; a=\"open", "error"},
        {"text/plain; a=1; A=2", "error"},
        {"text/plain; a=x y", "error"},
        {"te\xc3\xa9/plain", "error"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the input names the row.
    for (const auto& [in, want] : cases) EXPECT_EQ(render(web::parseMediaType(in)), want) << in;
}

// Results are in UTF-8: %E9 in iso-8859-1 becomes the two bytes C3 A9. Numbered pieces are joined
// by number, not by position, and stop at the first gap, so pieces 0 and 2 give only piece 0. A
// piece is percent-decoded when its name ends in "*": "a ", "b" and %41 make "a bA". One character
// may be split over two pieces, as %C3 and %A9 show.
TEST(Disposition, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"form-data; name=\"file\"; filename=\"a.txt\"", "form-data;name=file;filename=a.txt"},
        {"Form-Data; Name=file", "form-data;name=file"},
        {"form-data; name=\"f\"; filename=\"r\xc3\xa9sum\xc3\xa9 \x01.pdf\"", "form-data;name=f;filename=r\xc3\xa9sum\xc3\xa9 \x01.pdf"},
        // Encoded forms take the place of the plain one, wherever they stand.
        {"form-data; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=\"EUR rates.txt\"",
         "form-data;filename=\xe2\x82\xac rates.txt"},
        {"form-data; filename*=iso-8859-1'en'caf%E9", "form-data;filename=caf\xc3\xa9"},
        {"form-data; filename*0=\"a \"; filename*1=b; filename*2*=%41", "form-data;filename=a bA"},
        {"form-data; filename*0*=utf-8''%C3; filename*1*=%A9", "form-data;filename=\xc3\xa9"},
        {"form-data; filename*1=late; filename*0=early", "form-data;filename=earlylate"},
        {"form-data; filename*0=one; filename*2=gap", "form-data;filename=one"},
        // Unusable encoded forms fall back to the plain one, or are dropped.
        {"form-data; filename=\"plain\"; filename*=koi8-r''%C1", "form-data;filename=plain"},
        {"form-data; filename=\"plain\"; filename*=utf-8''%G1", "form-data;filename=plain"},
        {"form-data; filename*=noquotes", "form-data"},
        {"form-data/x", "error"},
        {"; name=a", "error"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(render(web::parseDisposition(in)), want) << in;
}

} // namespace
