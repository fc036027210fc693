/*
 * Guesses a MIME type by trying signatures in a fixed order, where the first match decides. Markup
 * is looked for after leading blanks, while the other signatures must sit at their exact place
 * counted from the first byte. Plain prefixes, masked patterns and the MP4 box each have their own
 * kind of test. When nothing matches, the presence of control bytes separates binary data from
 * text.
 */
#include "web/codec/sniff.hpp"

#include <cstdint>

namespace web {

namespace {

using namespace std::string_view_literals;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tab, LF, form feed, CR and escape (0x1B) are left out, so they may occur in text. The unsigned
// parameter matters: as negative chars, bytes from 0x80 up would pass the first test and make
// UTF-8 text binary.
bool isBinary(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML tag, matched without regard to letter case and ended by a blank or ">".
bool htmlSig(std::string_view data, std::string_view tag) {
    // The extra byte is the one that must end the tag, read below at data[tag.size()].
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(tag[i]);
        unsigned char d = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
        // capital letter, so tags must be written in capitals, and "<", "!" or a digit has to
        // match exactly.
        if (b >= 'A' && b <= 'Z') d &= 0xDF;
        if (b != d) return false;
    }
    char end = data[tag.size()];
    return end == ' ' || end == '>';
}

// Compares the data under the mask, so a zero mask byte accepts any value. The pattern must hold
// zero there too, or it could never match, and the mask must be at least as long as the pattern.
bool maskedSig(std::string_view data, std::string_view mask, std::string_view pattern) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    return true;
}

// Reads the leading box: a big-endian size, "ftyp", then four-byte brands, one of which must begin
// with "mp4". A size of 24 has brands at 8, 16 and 20.
bool isMP4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = (std::uint32_t(std::uint8_t(data[0])) << 24) | (std::uint32_t(std::uint8_t(data[1])) << 16) |
                            (std::uint32_t(std::uint8_t(data[2])) << 8) | std::uint32_t(std::uint8_t(data[3]));
    // The box must lie wholly within the data, which keeps the brand reads below in range. A size
    // of 0 gets past this line but leaves the loop nothing to visit.
    if (boxSize % 4 != 0 || data.size() < boxSize) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (std::uint32_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue; // the minor version
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

struct Exact {
    std::string_view prefix;
    std::string_view type;
};

struct Masked {
    std::string_view mask;
    std::string_view pattern;
    std::string_view type;
};

constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--",
};

} // namespace

std::string_view sniffContentType(std::string_view data) {
    // This cut also bounds the MP4 test: a box longer than kSniffLen is not recognized.
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
    std::size_t ws = 0;
    while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
    const std::string_view trimmed = data.substr(ws);

    // The order of the tags does not matter: "<B" cannot claim "<BODY>", because a blank or ">"
    // has to follow the tag.
    for (auto tag : kHtmlTags)
        if (htmlSig(trimmed, tag)) return "text/html; charset=utf-8";
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

    static const Exact exact1[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
    };
    for (const auto& e : exact1)
        if (data.starts_with(e.prefix)) return e.type;

    // The sv suffix keeps the zero bytes in these literals; a view made from a plain literal would
    // stop at the first one. All four bytes must be present, even those the mask ignores.
    static const Masked masked1[] = {
        // byte order marks
        {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
        {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
        {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
    };
    for (const auto& m : masked1)
        if (maskedSig(data, m.mask, m.pattern)) return m.type;

    static const Exact exact2[] = {
        // images
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
    };
    for (const auto& e : exact2)
        if (data.starts_with(e.prefix)) return e.type;
    // RIFF is a shared container: bytes 4 to 7 may be anything, and the tag from byte 8 tells WebP
    // from the AVI and WAVE entries further down.
    if (maskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
        return "image/webp";

    static const Exact exact3[] = {
        {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
    };
    for (const auto& e : exact3)
        if (data.starts_with(e.prefix)) return e.type;

    // Some literals are split after \x00 because a hex escape takes in every hex digit that
    // follows: the "A" of "AIFF" or "AVI " would become part of it.
    static const Masked masked2[] = {
        // audio and video
        {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
        {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
        {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
        {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
        {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
        {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "WAVE"sv, "audio/wave"},
    };
    for (const auto& m : masked2)
        if (maskedSig(data, m.mask, m.pattern)) return m.type;
    if (isMP4(data)) return "video/mp4";
    if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";

    // fonts
    static const std::string_view eotMask = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                            "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                            "\xFF\xFF"sv;
    // Only the closing "LP" is compared; what precedes it is masked out and merely fixes its
    // position.
    static const std::string_view eotPattern = "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                               "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                               "LP"sv;
    if (maskedSig(data, eotMask, eotPattern)) return "application/vnd.ms-fontobject";
    static const Exact exact4[] = {
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"OTTO", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        // archives
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    for (const auto& e : exact4)
        if (data.starts_with(e.prefix)) return e.type;

    // Empty or all-blank data has no byte to test here and ends up as text. Starting after the
    // blanks changes nothing, since isBinary accepts none of them.
    for (unsigned char b : trimmed)
        if (isBinary(b)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

} // namespace web
