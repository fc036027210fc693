/*
 * Turns terminal output back into the text of the QR code drawn in it. decodeShownCode keeps the
 * lines that hold an escape sequence, showOnTerminal replays them cell by cell, and decodePicture
 * writes the pixels as a bitmap for zbarimg. The foreground and background colours are the state
 * that applySgr changes and that cells are painted from. The two decoding functions return an
 * error in the same string that otherwise holds the decoded text, so only a comparison with the
 * expected text tells them apart.
 */
#include "support/terminal_qr.hpp"

#include <algorithm>

namespace testing_support {

namespace {

enum class Colour { unset, black, white };

// Applies "ESC [ params m"; only the codes a black-on-white drawing needs.
std::expected<void, std::string> applySgr(const std::string& params, Colour& fg, Colour& bg) {
    std::vector<int> codes;
    std::size_t from = 0;
    // With <= an empty string, or an empty parameter after a last semicolon, still gives one code,
    // 0: "" becomes {0}, "38;5;16" becomes {38, 5, 16}.
    while (from <= params.size()) {
        auto semi = std::min(params.find(';', from), params.size());
        codes.push_back(semi == from ? 0 : std::stoi(params.substr(from, semi - from)));
        from = semi + 1;
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const int c = codes[i];
        if (c == 0) {
            fg = bg = Colour::unset;
        } else if ((c == 38 || c == 48) && i + 2 < codes.size() && codes[i + 1] == 5 &&
                   (codes[i + 2] == 16 || codes[i + 2] == 231)) {
            (c == 38 ? fg : bg) = codes[i + 2] == 16 ? Colour::black : Colour::white;
            // Steps over the 5 and the palette index, which would otherwise be taken for codes of
            // their own.
            i += 2;
        } else {
            return std::unexpected("an escape code whose colour depends on the theme: " + params);
        }
    }
    return {};
}

} // namespace

std::expected<Picture, std::string> showOnTerminal(std::string_view text) {
    Picture pic;
    Colour fg = Colour::unset, bg = Colour::unset;
    std::vector<bool> upper, lower;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b') {
            auto m = text.find('m', i);
            if (text.substr(i, 2) != "\x1b[" || m == std::string_view::npos)
                return std::unexpected("an escape sequence that is not a colour");
            if (auto r = applySgr(std::string(text.substr(i + 2, m - i - 2)), fg, bg); !r) return std::unexpected(r.error());
            i = m + 1;
            continue;
        }
        if (text[i] == '\n') {
            if (fg != Colour::unset || bg != Colour::unset) return std::unexpected("colours still set at a line's end");
            // upper and lower grow together, one entry per cell, so the size of either is the
            // line's width in columns.
            pic.widestLine = std::max(pic.widestLine, upper.size());
            pic.pixels.push_back(upper);
            pic.pixels.push_back(lower);
            upper.clear();
            lower.clear();
            ++i;
            continue;
        }
        bool paintUpper = false, paintLower = false;
        // The three block characters are three bytes each in UTF-8, hence the comparisons of three
        // bytes and the step of 3 below.
        if (text.substr(i, 3) == "\u2588") {
            paintUpper = paintLower = true;
        } else if (text.substr(i, 3) == "\u2580") {
            paintUpper = true;
        } else if (text.substr(i, 3) == "\u2584") {
            paintLower = true;
        } else if (text[i] != ' ') {
            return std::unexpected("a character that is no half block: " + std::string(text.substr(i, 3)));
        }
        i += text[i] == ' ' ? 1 : 3;
        if (fg == Colour::unset || bg == Colour::unset) return std::unexpected("a cell drawn in the theme's colours");
        // In black on white, an upper half block gives true above and false below, and a blank
        // gives false twice.
        upper.push_back((paintUpper ? fg : bg) == Colour::black);
        lower.push_back((paintLower ? fg : bg) == Colour::black);
    }
    if (!upper.empty()) return std::unexpected("a drawing whose last line has no newline");
    return pic;
}

std::string decodePicture(const Picture& pic, const TempDir& dir) {
    constexpr std::size_t scale = 8;
    const std::size_t width = pic.widestLine;
    // In a plain PBM 1 is black and 0 white. A picture 29 columns wide with 30 rows of pixels
    // becomes 232 × 240.
    std::string pbm = "P1\n" + std::to_string(width * scale) + " " + std::to_string(pic.pixels.size() * scale) + "\n";
    for (const auto& row : pic.pixels) {
        std::string line;
        // Rows shorter than the widest line are filled up with white, since each row of the bitmap
        // must have the same width.
        for (std::size_t x = 0; x < width; ++x)
            for (std::size_t k = 0; k < scale; ++k) line += x < row.size() && row[x] ? "1 " : "0 ";
        for (std::size_t k = 0; k < scale; ++k) pbm += line + "\n";
    }
    writeFile(dir / "code.pbm", pbm);
    // Its standard error has D-Bus complaints on a machine without a bus.
    auto r = run("zbarimg --raw -q " + shellQuote(dir / "code.pbm") + " 2>" + shellQuote(dir / "errors"));
    if (r.status != 0) return "zbarimg failed: " + readFile(dir / "errors");
    if (r.out.ends_with('\n')) r.out.pop_back();
    return r.out;
}

std::string decodeShownCode(std::string shown, const TempDir& dir) {
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    std::string code;
    for (std::size_t from = 0, end; (end = shown.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string_view line(shown.data() + from, end + 1 - from);
        if (line.find("\x1b[") != std::string_view::npos) code += line;
    }
    if (code.empty()) return "no QR code in:\n" + shown;
    auto pic = showOnTerminal(code);
    return pic ? decodePicture(*pic, dir) : pic.error() + " in:\n" + shown;
}

} // namespace testing_support
