/*
 * Checks which content type is chosen from the leading bytes of some data. One table pairs inputs
 * with the expected type, covering markup, byte order marks, binary signatures and plain text
 * against control bytes; a second test fixes how far into the data the choice may look.
 */
#include "web/codec/sniff.hpp"

#include <gtest/gtest.h>

using namespace std::string_view_literals;

TEST(Sniff, Signatures) {
    // The sv suffix keeps the NUL bytes inside a literal; built from a plain literal, the view
    // would end at the first one. The "ftyp" literal is split in two because the f would otherwise
    // be read as a further digit of \x18.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"ok", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {" \t\n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"}, // no terminating byte
        {"<b>bold", "text/html; charset=utf-8"},
        {"<br/>", "text/plain; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"  <?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFFx\0"sv, "text/plain; charset=utf-16be"},
        {"\xFF\xFEx\0"sv, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi"sv, "text/plain; charset=utf-8"},
        {"GIF89a...", "image/gif"},
        {"\x89PNG\r\n\x1A\n...."sv, "image/png"},
        {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {"BM....", "image/bmp"},
        {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "sv, "audio/wave"},
        {"ID3\x03"sv, "audio/mpeg"},
        {"OggS\0\x02"sv, "application/ogg"},
        {"\x1A\x45\xDF\xA3\x9F"sv, "video/webm"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom"sv, "video/mp4"},
        {"wOFF\0\x01"sv, "font/woff"},
        {"\x1F\x8B\x08\0"sv, "application/x-gzip"},
        {"PK\x03\x04\x14"sv, "application/zip"},
        {"\0asm\x01\0\0\0"sv, "application/wasm"},
        {"text with a \x01 control byte"sv, "application/octet-stream"},
        {"line\x1B[0m escape is text"sv, "text/plain; charset=utf-8"},
        {"nul\0inside"sv, "application/octet-stream"},
    };
    for (const auto& [data, want] : cases) EXPECT_EQ(web::sniffContentType(data), want) << data;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
    std::string data(512, 'a');
    // The NUL is byte 513. Within the first 512 it would make the answer application/octet-stream,
    // as "nul\0inside" shows above.
    data.push_back('\0');
    EXPECT_EQ(web::sniffContentType(data), "text/plain; charset=utf-8");
}
