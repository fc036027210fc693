#include "qrcode.hpp"

#include "web/base/errors.hpp"

#include <qrencode.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The quiet zone that readers need around the symbol, in modules.
constexpr int quietZone = 4;

// Colours from the 256-colour palette's fixed cube, which colour themes
// leave alone (unlike the 16 named colours): pure black on pure white.
constexpr std::string_view blackOnWhite = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view resetColours = "\x1b[0m";

// The glyph of one cell: the upper module in its upper half, the lower in
// its lower half, a painted half in the foreground's black.
std::string_view cell(bool upper, bool lower) {
    if (upper && lower) return "\u2588"; // full block
    if (upper) return "\u2580";          // upper half block
    if (lower) return "\u2584";          // lower half block
    return " ";
}

} // namespace

std::expected<std::string, std::string> terminalQrCode(std::string_view text) {
    const std::string input(text);
    errno = 0;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) {
        const int err = errno;
        if (err == ERANGE) return std::unexpected("qr code: text too long");
        return std::unexpected("qr code: " + web::lowerReason(err));
    }
    const int modules = code->width;
    const int side = modules + 2 * quietZone;
    auto dark = [&](int row, int col) {
        row -= quietZone;
        col -= quietZone;
        if (row < 0 || col < 0 || row >= modules || col >= modules) return false;
        return (code->data[row * modules + col] & 1) != 0;
    };
    std::string out;
    for (int row = 0; row < side; row += 2) {
        out += blackOnWhite;
        for (int col = 0; col < side; ++col) out += cell(dark(row, col), dark(row + 1, col));
        out += resetColours;
        out += '\n';
    }
    return out;
}
