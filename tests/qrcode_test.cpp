// The listing's address as a QR code: the drawing read back as a terminal
// shows it (half blocks in the colours the escape sequences set) and
// decoded by zbarimg; the real binary prints it on a terminal only, and its
// log is the same either way.
#include "qrcode.hpp"

#include "config.hpp"

#include "debian_packages.hpp"
#include "support/terminal_qr.hpp"
#include "support/testing.hpp"
#include "support/tls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <expected>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace testing_support;

namespace {

// Whether the outermost `width` pixels on every side are white.
bool quietBorder(const Picture& pic, std::size_t width) {
    const std::size_t h = pic.pixels.size(), w = pic.widestLine;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            if ((y < width || y >= h - width || x < width || x >= w - width) && pic.pixels[y][x]) return false;
    return true;
}

// What a server printed on a terminal until the URL line (\r\n as the
// terminal writes newlines): the URL that the code above that line decodes
// to, or what went wrong.
std::string codeAbove(std::string shown, const std::string& url, const TempDir& dir) {
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    if (!shown.ends_with("\n" + url + "\n")) return "no line " + url + " at the end of:\n" + shown;
    auto pic = showOnTerminal(shown.substr(0, shown.size() - url.size() - 1));
    return pic ? decodePicture(*pic, dir) : pic.error() + " in:\n" + shown;
}

// The log's messages without their time stamps.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
}

} // namespace

// Short and long addresses, the longest of an IPv4 host and port among
// them: each reads back as exactly its text, with a quiet zone, within an
// 80-column terminal.
TEST(QrCode, DecodesToTheTextWithinEightyColumns) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    for (const std::string url : {"http://1.2.3.4:1/files", "http://192.168.1.20:8787/files",
                                  "http://255.255.255.255:65535/files", "http://[fe80::1ff:fe23:4567:890a]:8787/files"}) {
        SCOPED_TRACE(url);
        auto code = terminalQrCode(url);
        ASSERT_TRUE(code) << code.error();
        auto pic = showOnTerminal(*code);
        ASSERT_TRUE(pic) << pic.error();
        EXPECT_LE(pic->widestLine, 80u);
        EXPECT_TRUE(quietBorder(*pic, 4));
        TempDir dir;
        EXPECT_EQ(decodePicture(*pic, dir), url);
    }
    auto widest = showOnTerminal(*terminalQrCode("http://255.255.255.255:65535/files"));
    EXPECT_EQ(widest->widestLine, 37u) << "the width that qrcode.hpp states";
}

TEST(QrCode, TextBeyondTheLargestCodeFails) {
    auto code = terminalQrCode(std::string(3000, 'a'));
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), "qr code: text too long");
}

// The server on a terminal prints the code of its listing's URL and the URL
// under it, with the port it bound also when PORT asks for any; into a pipe
// it prints nothing. Standard error is the same in each case.
TEST(QrCode, ServerShowsItOnATerminalOnly) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    TempDir home;
    for (bool anyPort : {false, true}) {
        const int port = freePort();
        std::map<Stdout, std::vector<std::string>> logs;
        for (Stdout out : {Stdout::terminal, Stdout::pipe}) {
            SCOPED_TRACE(std::string(out == Stdout::terminal ? "terminal" : "pipe") + (anyPort ? ", PORT=0" : ""));
            ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"AUTH_TOKEN", "t"},
                             {"PORT", anyPort ? "0" : std::to_string(port)}},
                            anyPort ? std::nullopt : std::optional<int>(port), {}, {}, out);
            if (out == Stdout::terminal) {
                std::string shown = p.output("/files\r\n");
                std::smatch m;
                ASSERT_TRUE(std::regex_search(shown, m, std::regex("(http://127\\.0\\.0\\.1:([0-9]+)/files)\r\n$"))) << shown;
                const std::string url = m[1];
                const int shownPort = std::stoi(m[2]);
                EXPECT_EQ(request(shownPort, "GET", "/").body, "ok");
                if (!anyPort) {
                    EXPECT_EQ(shownPort, port);
                }
                TempDir dir;
                EXPECT_EQ(codeAbove(shown, url, dir), url);
            } else if (!anyPort) {
                EXPECT_EQ(request(port, "GET", "/").body, "ok");
            } else {
                for (int i = 0; i < 1000 && p.log().find("listening") == std::string::npos; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            p.stop();
            if (out == Stdout::pipe) {
                EXPECT_EQ(p.output(""), "");
            }
            logs[out] = messages(p.log());
        }
        // The same lines whatever standard output is; a port of 0 is logged as given.
        EXPECT_EQ(logs[Stdout::terminal], logs[Stdout::pipe]);
        ASSERT_EQ(logs[Stdout::pipe].size(), 2u);
        EXPECT_EQ(logs[Stdout::pipe][1], "listening on http://127.0.0.1:" + (anyPort ? "0" : std::to_string(port)));
    }
}

// Served over TLS, the code and the line under it give the https address.
TEST(QrCode, HttpsServerShowsItsHttpsAddress) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    const TestCertificates& certs = testCertificates();
    if (certs.cert.empty()) GTEST_SKIP() << "the openssl command made no test certificates";
    TempDir home;
    const int port = freePort();
    ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"AUTH_TOKEN", "t"}, {"PORT", std::to_string(port)},
                     {"TLS_CERT", certs.cert}, {"TLS_KEY", certs.key}},
                    port, {}, {}, Stdout::terminal);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/files";
    TempDir dir;
    EXPECT_EQ(codeAbove(p.output(url + "\r\n"), url, dir), url);
}

// With the send page on, the code holds the page's address with the token in
// its fragment, percent-encoded; the line under it says so without showing
// the token, and the log never has it.
TEST(QrCode, SendPageCodeHoldsTheTokenInItsFragment) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        std::string token, encoded;
    };
    const Case cases[] = {{"Ab3dE6gH", "Ab3dE6gH"}, {"a b/c%&#+=?é", "a%20b%2Fc%25%26%23%2B%3D%3F%C3%A9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        TempDir home;
        const int port = freePort();
        ServerProcess p({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"AUTH_TOKEN", c.token},
                         {"PORT", std::to_string(port)}, {"SEND_PAGE", "1"}},
                        port, {}, {}, Stdout::terminal);
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        const std::string line = base + "/send  (this code holds the token: whoever scans it can send files)";
        const std::string shown = p.output(line + "\r\n");
        TempDir dir;
        EXPECT_EQ(codeAbove(shown, line, dir), base + "/send#token=" + c.encoded);
        EXPECT_EQ(shown.find(c.token), std::string::npos) << shown;
        EXPECT_EQ(shown.find(c.encoded), std::string::npos) << shown;
        // The page the code leads to is there.
        EXPECT_EQ(request(port, "GET", "/send").status, 200);
        p.stop();
        EXPECT_EQ(p.log().find(c.token), std::string::npos) << p.log();
        EXPECT_EQ(p.log().find(c.encoded), std::string::npos) << p.log();
    }
}

// HOST set to an address of every interface: the code (and its line) shows
// the address that start-up chose for the log's default, which a phone can
// open, whichever page it leads to; the log keeps HOST as given.
TEST(QrCode, AnyAddressIsShownAsTheChosenLanAddress) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    const std::string lan = lanAddress();
    for (const std::string host : {"0.0.0.0", "[::]"}) {
        for (bool sendPage : {false, true}) {
            SCOPED_TRACE(host + (sendPage ? ", SEND_PAGE=1" : ""));
            TempDir home;
            const int port = freePort();
            ServerProcess p({{"HOME", home.path()}, {"HOST", host}, {"AUTH_TOKEN", "tok"},
                             {"PORT", std::to_string(port)}, {"SEND_PAGE", sendPage ? "1" : ""}},
                            port, {}, {}, Stdout::terminal);
            if (!p.running() && host == "[::]") {
                std::cout << "no IPv6 here: " << p.log();
                break;
            }
            const std::string base = "http://" + lan + ":" + std::to_string(port);
            const std::string line =
                sendPage ? base + "/send  (this code holds the token: whoever scans it can send files)" : base + "/files";
            const std::string shown = p.output(line + "\r\n");
            TempDir dir;
            EXPECT_EQ(codeAbove(shown, line, dir), sendPage ? base + "/send#token=tok" : base + "/files");
            p.stop();
            const auto lines = messages(p.log());
            ASSERT_EQ(lines.size(), 2u) << p.log();
            EXPECT_EQ(lines[1], "listening on http://" + host + ":" + std::to_string(port));
        }
    }
}
