// POST /upload end to end against the real server: curl as the client where
// a real client matters, raw requests where the bytes must be exact.
#include "support/form.hpp"
#include "support/send_all.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs a real server process on a loopback port and compares three things with what is expected:
// the reply, the files in the drop directory, and what is left in the temporary directory or the
// log. Tests start a Server of their own, so names, tokens and counts from one test can't disturb
// another. Forms reach it through post for exact bytes, through curl for a real client, or through
// a hand-written socket when the body has to stop short. The reply is compared byte for byte where
// its form matters, or read by savedNames, a deliberately narrow parser built on validUtf8 and
// jsonString.
const std::string kToken = "tok-3n";

// By default the token goes in through the environment and no token file is written. A token of
// nullopt differs from an empty string: the variable is then left out entirely, and the file is
// written even if tokenFile is empty.
struct ServerOptions {
    std::optional<std::string> token = kToken; // AUTH_TOKEN; nullopt: from the token file
    std::string tokenFile;                     // its content, when written
    std::string dropDir;                       // empty: root/drops
};

// The server with its own home, drop directory and temporary directory.
class Server {
public:
    // The home and temporary directories are made before the process starts, because its
    // environment names them. The drop directory is not made here; tests that put a link in it or
    // list it right after construction count on the server having made it by then.
    explicit Server(ServerOptions o = {}) : port_(freePort()) {
        home_ = root_ / "home";
        tmp_ = root_ / "tmp";
        drop_ = o.dropDir.empty() ? root_ / "drops" : o.dropDir;
        fs::create_directories(home_ + "/.kelpwick");
        fs::create_directories(tmp_);
        if (!o.tokenFile.empty() || !o.token) writeFile(home_ + "/.kelpwick/brimlet.env", o.tokenFile);
        ServerProcess::Env env{{"HOME", home_}, {"DROP_DIR", drop_}, {"HOST", "127.0.0.1"},
                               {"PORT", std::to_string(port_)}, {"TMPDIR", tmp_}};
        // With nullopt the variable is absent rather than empty, so the server is left with the
        // token file written above.
        if (o.token) env["AUTH_TOKEN"] = *o.token;
        proc_ = std::make_unique<ServerProcess>(env, port_);
    }
    int port() const { return port_; }
    const std::string& dropDir() const { return drop_; }
    const std::string& tmpDir() const { return tmp_; }
    ServerProcess& process() { return *proc_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

    // Files the server holds open in its temporary directory, after giving
    // it a moment to finish with a request that just ended.
    std::vector<std::string> openTempFiles() {
        std::vector<std::string> found;
        // Up to 200 looks, 25 ms apart, so about five seconds at most. The first look that finds
        // nothing ends the wait; if none does, the last list is returned and the failing
        // comparison prints the names.
        for (int i = 0; i < 200; ++i) {
            found.clear();
            std::error_code ec;
            for (auto& e : fs::directory_iterator("/proc/" + std::to_string(proc_->pid()) + "/fd", ec)) {
                // A descriptor can close between the listing and this read; the error code turns
                // that into a skipped entry instead of an exception.
                auto target = fs::read_symlink(e.path(), ec);
                // Matching by prefix also catches a file that was unlinked while open: Linux shows
                // it as its old path followed by " (deleted)". Sockets and pipes read as
                // "socket:[...]" or "pipe:[...]" and don't match.
                if (!ec && target.string().starts_with(tmp_)) found.push_back(target);
            }
            if (found.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return found;
    }
    // Nothing left in the temporary directory and nothing of it held open.
    void expectNoTemporaryFiles() {
        // The two checks cover different leftovers: the listing shows files that still have a
        // name, the descriptors show files already unlinked but still taking up space.
        EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary directory not empty";
        EXPECT_EQ(openTempFiles(), std::vector<std::string>{});
    }
    // A fresh request that must be answered "ok", used after failures to show that the server
    // still serves.
    bool healthy() { return request(port_, "GET", "/").body == "ok"; }

private:
    // Members are destroyed in reverse order, so proc_ goes before root_ and the directories
    // outlive the process object that uses them. Keep root_ first and proc_ last.
    TempDir root_;
    int port_;
    std::string home_, tmp_, drop_;
    // A pointer because the process can be started only at the end of the constructor, once the
    // directories and the environment are ready.
    std::unique_ptr<ServerProcess> proc_;
};

// Directory order is unspecified, so the names are sorted to be comparable with a literal list.
// The order is by bytes: "a (1).txt" comes before "a.txt" because a blank (0x20) is less than a
// dot (0x2E). A missing directory throws.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- a strict reader of the reply ---------------------------------------------

bool validUtf8(std::string_view s) {
    // Goes one encoded character at a time: the first byte gives the length n, the following bytes
    // are checked, then i jumps by n. An empty string is valid.
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        // Zero marks a byte that can't begin a character: the continuation bytes 0x80 to 0xBF,
        // 0xC0 and 0xC1, which could only start overlong forms, and everything from 0xF5 up.
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        unsigned char d = n > 1 ? s[i + 1] : 0;
        // The second byte has a narrower range after four first bytes. After E0 and F0 a low one
        // would be an overlong form, after ED a high one a surrogate, after F4 a high one a value
        // past U+10FFFF. For example ED A0 80 would be U+D800: 0xA0 is above 0x9F, so it is
        // refused.
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
            return false;
        i += n;
    }
    return true;
}

// The value's bits are split into groups of six from the right, with the rest in the first byte.
// U+FFFD takes the three-byte branch: 0xE0 | 0xF is EF, the middle six bits give BF and the last
// six BD.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// A JSON string (RFC 8259) at s[i]; nullopt when it is not one.
std::optional<std::string> jsonString(std::string_view s, std::size_t& i) {
    // On success i is left just past the closing quote, so the caller can go on from there. After
    // nullopt the position of i means nothing.
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::string out;
    for (++i; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c == '"') {
            ++i;
            return out;
        }
        // Control characters must be escaped in JSON, so a raw one makes the reply invalid. 0x7F
        // is not among them and passes, as a case in StoredNamesInTheReply expects.
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(char(c));
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        switch (s[i]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            // Here i is on the "u", and the four digits are at i + 1 to i + 4, so i + 4 must still
            // be inside the string.
            if (i + 4 >= s.size()) return std::nullopt;
            unsigned cp = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
            // Leaves i on the last digit; the loop's own ++i then steps past it.
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt; // no surrogates are written
            appendUtf8(out, cp);
            break;
        }
        default: return std::nullopt;
        }
    }
    // The input ended before a closing quote.
    return std::nullopt;
}

// The stored names of a reply {"saved":S} or [{"saved":S},...], or nullopt
// when the reply is not valid JSON of that shape.
std::optional<std::vector<std::string>> savedNames(std::string_view json) {
    // Checked for the whole reply first, because jsonString copies bytes from 0x80 up without
    // looking at them.
    if (!validUtf8(json)) return std::nullopt;
    std::size_t i = 0;
    // Reads one object at i and moves i past its closing brace. The key is compared byte for byte,
    // so blanks or a second member make it fail.
    auto object = [&]() -> std::optional<std::string> {
        const std::string_view key = "{\"saved\":";
        if (json.substr(i, key.size()) != key) return std::nullopt;
        i += key.size();
        auto s = jsonString(json, i);
        if (!s || i >= json.size() || json[i] != '}') return std::nullopt;
        ++i;
        return s;
    };
    std::vector<std::string> names;
    if (!json.empty() && json[0] == '[') {
        ++i;
        for (;;) {
            auto s = object();
            if (!s) return std::nullopt;
            names.push_back(*s);
            if (i < json.size() && json[i] == ',') {
                ++i;
                continue;
            }
            if (i < json.size() && json[i] == ']') {
                ++i;
                break;
            }
            return std::nullopt;
        }
        // A single file has to be answered with a bare object, so [{"saved":"a"}] is refused
        // although it is valid JSON. An empty array has already failed in object().
        if (names.size() < 2) return std::nullopt;
    } else {
        auto s = object();
        if (!s) return std::nullopt;
        names.push_back(*s);
    }
    // Anything after the value, even a newline, makes the reply invalid.
    if (i != json.size()) return std::nullopt;
    return names;
}

// ---- requests -------------------------------------------------------------------

const std::string kBoundary = "xYzBoundary42";


// An empty contentType sends no Content-Type header at all, which is how RefusalsStoreNothing
// tests a request without one. Passing headers replaces the default list, token included.
HttpResponse post(int port, const std::string& body, std::string_view target = "/upload",
                  std::vector<std::pair<std::string, std::string>> headers = {{"X-Auth", kToken}},
                  std::string contentType = "multipart/form-data; boundary=" + kBoundary) {
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return request(port, "POST", target, headers, body);
}

// Status 0 means that curl's output could not be split, so a comparison with a real status fails.
struct Curl {
    int status = 0;
    std::string body;
};
// curl with the token and the given arguments; the reply body and status.
Curl curl(const Server& s, const std::string& args, const std::string& token = kToken) {
    // The -w option puts a newline and the status after the body. The token and the address are
    // quoted here, but args goes to the shell as it is, so callers quote their own paths.
    auto r = run("curl -sS -w '\\n%{http_code}' -H " + shellQuote("X-Auth: " + token) + " " + args + " " +
                 shellQuote(s.url()));
    Curl c;
    // The last newline is the one added by -w, so newlines of the body survive:
    // "unauthorized\n\n401" splits into the body "unauthorized\n" and 401.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.out.substr(0, nl);
    c.status = std::atoi(r.out.c_str() + nl + 1);
    return c;
}

// ---- tests ----------------------------------------------------------------------------

TEST(Upload, FilesThroughCurl) {
    Server s;
    TempDir src;
    writeFile(src / "a.txt", "hello\n");
    writeFile(src / "empty", "");

    auto one = curl(s, "-F file=@" + shellQuote(src / "a.txt"));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "{\"saved\":\"a.txt\"}");
    EXPECT_EQ(readFile(s.dropDir() + "/a.txt"), "hello\n");

    // a.txt is taken by the first upload, so the two copies get the numbers 1 and 2. The text
    // field "note" and the file under "other" must not show up in the reply.
    auto two = curl(s, "-F file=@" + shellQuote(src / "a.txt") + " -F file=@" + shellQuote(src / "a.txt") +
                           " -F note=hi -F other=@" + shellQuote(src / "a.txt"));
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(two.body, "[{\"saved\":\"a (1).txt\"},{\"saved\":\"a (2).txt\"}]");

    auto empty = curl(s, "-F file=@" + shellQuote(src / "empty"));
    EXPECT_EQ(empty.body, "{\"saved\":\"empty\"}");
    EXPECT_EQ(fs::file_size(s.dropDir() + "/empty"), 0u);

    // A path with "/" is cut to its last component; backslashes and blanks stay.
    auto path = curl(s, "-F " + shellQuote("file=@" + src / "a.txt" + ";filename=../up/x\\y z.txt"));
    // The stored name has one backslash; JSON doubles it, and the C++ literal doubles each of
    // those again.
    EXPECT_EQ(path.body, "{\"saved\":\"x\\\\y z.txt\"}");
    EXPECT_EQ(readFile(s.dropDir() + "/x\\y z.txt"), "hello\n");

    // The complete listing also proves that the file sent under "other" was not stored under some
    // further name.
    EXPECT_EQ(listDir(s.dropDir()), (std::vector<std::string>{"a (1).txt", "a (2).txt", "a.txt", "empty", "x\\y z.txt"}));
    const std::string log = s.process().log();
    for (const char* line : {"saved a\\.txt \\(6 bytes\\) from 127\\.0\\.0\\.1:[0-9]+\n",
                             "saved a \\(2\\)\\.txt \\(6 bytes\\) from 127\\.0\\.0\\.1:[0-9]+\n",
                             "saved empty \\(0 bytes\\) from 127\\.0\\.0\\.1:[0-9]+\n"})
        EXPECT_TRUE(std::regex_search(log, std::regex(std::string("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ") + line)))
            << line << "\n" << log;
    s.expectNoTemporaryFiles();
}

TEST(Upload, HundredMebibytesIntact) {
    Server s;
    TempDir src;
    const std::string big = src / "big.bin";
    // 104857600 is 100 * 1048576. Random bytes make a block that is lost, repeated or moved change
    // the checksum, which a constant fill could hide.
    ASSERT_EQ(run("head -c 104857600 /dev/urandom > " + shellQuote(big)).status, 0);
    auto r = curl(s, "-F file=@" + shellQuote(big));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"saved\":\"big.bin\"}");
    // The file is fed through standard input so that sha256sum prints "-" instead of a path;
    // otherwise the outputs for two paths would always differ.
    auto sum = [](const std::string& p) { return run("sha256sum < " + shellQuote(p)).out; };
    EXPECT_EQ(sum(s.dropDir() + "/big.bin"), sum(big));
    EXPECT_NE(s.process().log().find("saved big.bin (104857600 bytes) from 127.0.0.1:"), std::string::npos);

    // Several large files in one form: the first stays in memory, the others
    // share the form's temporary file, one after another.
    std::string args;
    for (const char* name : {"p1", "p2", "p3"}) {
        ASSERT_EQ(run("head -c 20971520 /dev/urandom > " + shellQuote(src / name)).status, 0);
        args += " -F file=@" + shellQuote(src / name);
    }
    auto three = curl(s, args);
    EXPECT_EQ(three.body, "[{\"saved\":\"p1\"},{\"saved\":\"p2\"},{\"saved\":\"p3\"}]");
    for (const char* name : {"p1", "p2", "p3"}) EXPECT_EQ(sum(s.dropDir() + "/" + name), sum(src / name)) << name;
    s.expectNoTemporaryFiles();
}

// Names as the parser hands them on, and the reply that must stay valid JSON.
TEST(Upload, StoredNamesInTheReply) {
    Server s;
    struct Case {
        std::string sent;   // inside filename="..."
        std::string stored; // the name on disk
        std::string json;   // the reply, byte for byte
        std::string parsed; // the name the reply decodes to
    };
    // A backslash in the sent name is dropped only before a quote or another backslash, so
    // C:\Users keeps its own. On disk the bytes stay as sent, while the reply puts U+FFFD for each
    // invalid one: FF, C3 before "(", then ED, A0 and 80 make five. For ".." the number goes
    // before the last dot, which gives ". (1).".
    const Case cases[] = {
        {"dir/sub/x.txt", "x.txt", "{\"saved\":\"x.txt\"}", "x.txt"},
        {"C:\\Users\\me\\a.txt", "C:\\Users\\me\\a.txt", "{\"saved\":\"C:\\\\Users\\\\me\\\\a.txt\"}", "C:\\Users\\me\\a.txt"},
        {"q\\\"uote\\\\.txt", "q\"uote\\.txt", "{\"saved\":\"q\\\"uote\\\\.txt\"}", "q\"uote\\.txt"},
        {"tab\there\x01\x1f\x7f.txt", "tab\there\x01\x1f\x7f.txt", "{\"saved\":\"tab\\there\\u0001\\u001f\x7f.txt\"}",
         "tab\there\x01\x1f\x7f.txt"},
        {"\x08\x0c.txt", "\x08\x0c.txt", "{\"saved\":\"\\b\\f.txt\"}", "\x08\x0c.txt"},
        {"r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\xb7 <&>.txt", "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\xb7 <&>.txt",
         "{\"saved\":\"r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\xb7 <&>.txt\"}", "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\xb7 <&>.txt"},
        {"bad\xff\xc3(\xed\xa0\x80.txt", "bad\xff\xc3(\xed\xa0\x80.txt",
         "{\"saved\":\"bad\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffd.txt\"}", "bad\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.txt"},
        {"/", " (1)", "{\"saved\":\" (1)\"}", " (1)"},
        {"..", ". (1).", "{\"saved\":\". (1).\"}", ". (1)."},
    };
    for (const auto& c : cases) {
        auto r = post(s.port(), fileForm(kBoundary, {{c.sent, "content of " + c.stored}}));
        EXPECT_EQ(r.status, 200) << c.stored;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, c.json) << c.stored;
        auto names = savedNames(r.body);
        // An assertion that ends the test, because the next line dereferences names.
        ASSERT_TRUE(names) << "not valid JSON: " << r.body;
        EXPECT_EQ(*names, std::vector<std::string>{c.parsed});
        EXPECT_EQ(readFile(s.dropDir() + "/" + c.stored), "content of " + c.stored);
    }
}

TEST(Upload, TokenChecks) {
    Server s;
    const std::string form = fileForm(kBoundary, {{"t.txt", "t"}});
    const std::string ct = "multipart/form-data; boundary=" + kBoundary;
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // Header names match in any case, values only exactly. The six 401 rows and the two refusals
    // after the loop make eight, below the ten wrong tokens a minute after which
    // TokenGuessingIsSlowed expects answers to be held. A few more rows here would run into that
    // delay.
    const Case cases[] = {
        {{{"X-Auth", kToken}}, 200},
        {{{"x-auth", kToken}}, 200},
        {{{"X-AUTH", kToken}, {"X-Auth", "wrong"}}, 200}, // the first one counts
        {{{"X-Auth", "TOK-3N"}}, 401},
        {{{"X-Auth", kToken + "x"}}, 401},
        {{{"X-Auth", kToken.substr(1)}}, 401},
        {{{"X-Auth", ""}}, 401},
        {{}, 401},
        {{{"X-Auth", "wrong"}, {"X-Auth", kToken}}, 401},
    };
    // Counts the accepted rows, so the listing below must hold exactly that many files: a refused
    // request that stored something would show up as one too many.
    int stored = 0;
    for (const auto& c : cases) {
        auto h = c.headers;
        h.emplace_back("Content-Type", ct);
        auto r = request(s.port(), "POST", "/upload", h, form);
        EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "no header" : c.headers[0].second);
        if (c.status == 401) {
            EXPECT_EQ(r.body, "unauthorized\n");
        }
        if (c.status == 200) ++stored;
    }
    EXPECT_EQ(listDir(s.dropDir()).size(), std::size_t(stored));

    // The token is tested before the body: a wrong one with a body that is no form.
    auto r = request(s.port(), "POST", "/upload", {{"X-Auth", "nope"}, {"Content-Type", "text/plain"}}, "hello");
    EXPECT_EQ(r.status, 401);
    // Refused before the body is read: curl waiting for "100 Continue" gets 401 instead.
    TempDir src;
    // Three million bytes are enough for curl to ask with "Expect: 100-continue" before it sends
    // the body.
    ASSERT_EQ(run("head -c 3000000 /dev/zero > " + shellQuote(src / "z")).status, 0);
    EXPECT_EQ(curl(s, "-F file=@" + shellQuote(src / "z"), "nope").status, 401);
    EXPECT_TRUE(s.healthy());
}

// Past ten wrong tokens a minute, an address is answered about once a
// second, on every connection it has; a right token goes through meanwhile.
TEST(Upload, TokenGuessingIsSlowed) {
    Server s;
    const std::string form = fileForm(kBoundary, {{"g.txt", "g"}});
    const std::string ct = "multipart/form-data; boundary=" + kBoundary;
    // Uses up the ten wrong tokens that are answered without delay, so the guesses that follow are
    // the ones held.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(request(s.port(), "POST", "/upload", {{"X-Auth", "guess-" + std::to_string(i)}, {"Content-Type", ct}}, form).status, 401);
    // Numbers the replies in the order they arrive, across the guessing threads and the right
    // upload. Each thread writes its own slot of finished, so the vector needs no lock.
    std::atomic<int> order{0};
    std::vector<int> finished(3, 0);
    std::vector<std::thread> guesses;
    for (int i = 0; i < 3; ++i)
        guesses.emplace_back([&, i] {
            auto r = request(s.port(), "POST", "/upload", {{"X-Auth", "guess-x" + std::to_string(i)}, {"Content-Type", ct}}, form);
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, "unauthorized\n");
            finished[std::size_t(i)] = ++order;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the guesses are held by now
    auto right = post(s.port(), form);
    const int rightAt = ++order;
    EXPECT_EQ(right.status, 200);
    // The slots of finished may be read only after the joins.
    for (auto& t : guesses) t.join();
    // The right upload needs to beat only the last guess, since the first may be let go in the
    // meantime. If the guesses finished as 1, 3 and 4 and the right one as 2, 2 < 4 holds.
    EXPECT_LT(rightAt, *std::max_element(finished.begin(), finished.end()))
        << "the right token waited for the held guesses";
    const std::string log = s.process().log();
    const std::string line = "upload: too many wrong tokens from 127.0.0.1; slowing down\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last occurrence are the same, so the line was logged exactly once for all
    // the held guesses.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once a minute";
    EXPECT_EQ(log.find("guess-"), std::string::npos) << "no token in the log";
    EXPECT_EQ(listDir(s.dropDir()), std::vector<std::string>{"g.txt"});
}

TEST(Upload, EmptyTokenLetsEveryUploadIn) {
    ServerOptions o;
    // Without the variable the empty value comes from the token file, and an empty token has to
    // switch the check off: a request with no header and one with an arbitrary value both pass.
    o.token = std::nullopt;
    o.tokenFile = "AUTH_TOKEN=\n";
    Server s(o);
    for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{{}, {{"X-Auth", "anything"}}}) {
        auto r = post(s.port(), fileForm(kBoundary, {{"t.txt", "t"}}), "/upload", headers);
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

TEST(Upload, TokenWithBlanksCanNeverMatch) {
    ServerOptions o;
    // HTTP does not count blanks around a header value as part of it, so " padded\t" arrives as
    // "padded". Neither value sent below can equal the configured token.
    o.token = " padded\t";
    Server s(o);
    for (std::string v : {" padded\t", "padded"})
        EXPECT_EQ(post(s.port(), fileForm(kBoundary, {{"t", "t"}}), "/upload", {{"X-Auth", v}}).status, 401);
}

TEST(Upload, RefusalsStoreNothing) {
    Server s;
    // A complete, valid form: the rows that send it unchanged can fail only because of their
    // Content-Type or query.
    const std::string good = fileForm(kBoundary, {{"a.txt", "a"}});
    struct Case {
        std::string what;
        std::string contentType;
        std::string target;
        std::string body;
        int status;
        std::string text;
    };
    const std::string mp = "multipart/form-data; boundary=" + kBoundary;
    // A "boundary" without "=" makes the whole header unreadable, while a header with no such
    // parameter is read and then found incomplete, hence the different texts. The last three rows
    // are well-formed forms with no file under the field "file".
    const Case cases[] = {
        {"no Content-Type", "", "/upload", good, 400, "request Content-Type isn't multipart/form-data"},
        {"unparsable", "multipart/form-data; boundary", "/upload", good, 400, "request Content-Type isn't multipart/form-data"},
        {"other type", "application/x-www-form-urlencoded", "/upload", "file=a", 400, "request Content-Type isn't multipart/form-data"},
        {"no boundary", "multipart/form-data", "/upload", good, 400, "no multipart boundary param in Content-Type"},
        {"semicolon in query", mp, "/upload?a=1;b=2", good, 400, "invalid semicolon separator in query"},
        {"bad escape in query", mp, "/upload?name=%G0", good, 400, "invalid URL escape \"%G0\""},
        {"no closing boundary", mp, "/upload", filePart(kBoundary, "a.txt", "a"), 400, "multipart: unexpected end of body"},
        {"header line without colon", mp, "/upload", "--" + kBoundary + "\r\nbroken\r\n\r\na\r\n" + formEnd(kBoundary), 400,
         "multipart: malformed part header line"},
        {"junk where a boundary is", mp, "/upload", "--" + kBoundary + "junk\r\n" + good, 400,
         "multipart: malformed boundary line"},
        {"value named file only", mp, "/upload", part(kBoundary, "form-data; name=\"file\"", "v") + formEnd(kBoundary), 400, "no file"},
        {"files under another field", mp, "/upload", filePart(kBoundary, "a.txt", "a", "upload") + formEnd(kBoundary), 400, "no file"},
        {"no parts", mp, "/upload", formEnd(kBoundary), 400, "no file"},
    };
    for (const auto& c : cases) {
        auto r = post(s.port(), c.body, c.target, {{"X-Auth", kToken}}, c.contentType);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.text + "\n") << c.what;
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    }
    // One look after the loop covers all the rows, since none of them may leave a file.
    EXPECT_TRUE(listDir(s.dropDir()).empty());
    s.expectNoTemporaryFiles();
}

TEST(Upload, AThousandPartsAndOneMore) {
    Server s;
    // Builds n file parts named f0 to f(n-1), each holding its own number, so a part stored under
    // the wrong name is noticed.
    auto body = [](int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += filePart(kBoundary, "f" + std::to_string(i), std::to_string(i));
        return b + formEnd(kBoundary);
    };
    // The refused form goes first, while the drop directory is still empty; the check that nothing
    // was stored depends on that order.
    auto over = post(s.port(), body(1001));
    EXPECT_EQ(over.status, 400);
    EXPECT_EQ(over.body, "multipart: message too large\n");
    EXPECT_TRUE(listDir(s.dropDir()).empty());

    auto r = post(s.port(), body(1000));
    EXPECT_EQ(r.status, 200);
    auto names = savedNames(r.body);
    ASSERT_TRUE(names);
    // Ends the test on a wrong count, because element 999 is read next. That element being f999
    // shows that the reply keeps the order of the form.
    ASSERT_EQ(names->size(), 1000u);
    EXPECT_EQ((*names)[999], "f999");
    EXPECT_EQ(readFile(s.dropDir() + "/f999"), "999");
    EXPECT_EQ(listDir(s.dropDir()).size(), 1000u);
}

// Many uploads of one name at once: each gets a name of its own and its file
// holds exactly its bytes.
TEST(Upload, ConcurrentUploadsOfOneName) {
    Server s;
    constexpr int kUploads = 50;
    std::vector<std::string> contents(kUploads), replies(kUploads);
    // Letters repeat after 26 uploads, so the number at the end tells them apart: uploads 0 and 26
    // are both filled with "A" but end in "0" and "26". Bytes mixed between two files would break
    // the comparison.
    for (int i = 0; i < kUploads; ++i) contents[i] = std::string(256 * 1024, char('A' + i % 26)) + std::to_string(i);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] { replies[i] = post(s.port(), fileForm(kBoundary, {{"same.bin", contents[i]}})).body; });
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (int i = 0; i < kUploads; ++i) {
        auto n = savedNames(replies[i]);
        ASSERT_TRUE(n && n->size() == 1) << replies[i];
        // A name given out twice leaves the set smaller than the number of uploads.
        names.insert(n->front());
        EXPECT_EQ(readFile(s.dropDir() + "/" + n->front()), contents[i]) << n->front();
    }
    EXPECT_EQ(names.size(), std::size_t(kUploads));
    EXPECT_EQ(listDir(s.dropDir()).size(), std::size_t(kUploads));
}

TEST(Upload, DanglingLinkIsNotFollowed) {
    Server s;
    TempDir outside;
    // The link's target does not exist, so a create that followed the link would make a file
    // outside the drop directory. The link itself still has to count as a taken name, which is why
    // the reply says "a (1).txt".
    fs::create_symlink(outside / "escaped", s.dropDir() + "/a.txt");
    auto r = post(s.port(), fileForm(kBoundary, {{"a.txt", "x"}}));
    EXPECT_EQ(r.body, "{\"saved\":\"a (1).txt\"}");
    EXPECT_FALSE(exists(outside / "escaped"));
}

TEST(Upload, DropDirectoryRemovedAfterStart) {
    Server s;
    // The directory is removed under the running server, which is expected to report the failed
    // open and not to make the directory again.
    fs::remove_all(s.dropDir());
    TempDir src;
    writeFile(src / "a.txt", "a");
    auto r = curl(s, "-F file=@" + shellQuote(src / "a.txt"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "open " + s.dropDir() + "/a.txt: no such file or directory\n");
    EXPECT_TRUE(s.healthy());
    s.expectNoTemporaryFiles();
}

// Names the file system refuses, and a drop directory that is a file: 500
// with the failed open's text; files stored before stay.
TEST(Upload, CreateFailures) {
    Server s;
    // Longer than the 255 bytes that common Linux file systems allow for one name.
    const std::string tooLong(300, 'n');
    struct Case {
        std::string body;
        std::string text;
    };
    // The first row puts a good file before the bad one to show that it stays. The second sends an
    // encoded NUL: passed on as a C string, the name would end there and a file "a" would appear,
    // so the refusal must come first and the text must carry the whole name.
    const Case cases[] = {
        {fileForm(kBoundary, {{"first.txt", "1"}, {tooLong, "x"}}),
         "open " + s.dropDir() + "/" + tooLong + ": file name too long"},
        {part(kBoundary, "form-data; name=\"file\"; filename*=UTF-8''a%00b", "x") + formEnd(kBoundary),
         "open " + s.dropDir() + "/a" + std::string(1, '\0') + "b: invalid argument"},
    };
    for (const auto& c : cases) {
        auto r = post(s.port(), c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, c.text + "\n");
    }
    EXPECT_EQ(listDir(s.dropDir()), std::vector<std::string>{"first.txt"});
    fs::remove_all(s.dropDir());
    // A regular file now stands where the directory was, so the open fails with a different error
    // than for a missing path.
    writeFile(s.dropDir(), "a file");
    auto r = post(s.port(), fileForm(kBoundary, {{"a.txt", "x"}}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "open " + s.dropDir() + "/a.txt: not a directory\n");
}

// A small tmpfs as the drop directory fills up during the copy, once from
// memory and once from a temporary file on another file system.
TEST(Upload, DiskFullDuringTheCopy) {
    TempDir mnt;
    const std::string drop = mnt / "small";
    fs::create_directory(drop);
    auto m = run("mount -t tmpfs -o size=1m brimlet-test " + shellQuote(drop) + " 2>&1");
    // Mounting needs rights that a test run may not have, so the test is skipped instead of
    // failing.
    if (m.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << m.out;
    // Declared after mnt and before the server, so on leaving the test the server goes first, then
    // the mount, then the directory under it. In another order the file system could still be in
    // use when it is unmounted.
    struct Unmount {
        std::string dir;
        ~Unmount() { run("umount " + shellQuote(dir)); }
    } unmount{drop};
    ServerOptions o;
    o.dropDir = drop;
    Server s(o);
    TempDir src;
    // Both sizes, 3 MiB and 40 MiB, are larger than the 1 MiB file system, so the copy has to fail
    // part way.
    for (auto [name, size] : {std::pair{"mem.bin", 3u << 20}, std::pair{"disk.bin", 40u << 20}}) {
        ASSERT_EQ(run("head -c " + std::to_string(size) + " /dev/urandom > " + shellQuote(src / name)).status, 0);
        auto r = curl(s, "-F file=@" + shellQuote(src / name));
        EXPECT_EQ(r.status, 500) << name;
        EXPECT_EQ(r.body, "write " + drop + "/" + name + ": no space left on device\n");
        // The partial file stays, with the size reached.
        ASSERT_TRUE(exists(drop + "/" + name));
        EXPECT_LT(fs::file_size(drop + "/" + name), size);
        EXPECT_TRUE(s.healthy());
        // Makes room again, so that the second file also fails during its copy and not on a file
        // system that is already full.
        fs::remove(drop + "/" + name);
    }
    // No copy finished, so the log must not claim that one did.
    EXPECT_EQ(s.process().log().find("saved"), std::string::npos);
    s.expectNoTemporaryFiles();
}

// Clients that go away in the middle of the body: nothing is stored, no
// temporary file stays, the server goes on.
TEST(Upload, ClientGoneMidBody) {
    Server s;
    // A body shorter than its Content-Length, the client still listening.
    const std::string cut = filePart(kBoundary, "a.txt", "abc");
    auto early = parseResponses(rawExchange(s.port(), "POST /upload HTTP/1.1\r\nHost: x\r\nX-Auth: " + kToken +
                                                          "\r\nContent-Type: multipart/form-data; boundary=" +
                                                          kBoundary + "\r\nContent-Length: 100000\r\n\r\n" + cut));
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].status, 400);
    EXPECT_EQ(early[0].body, "multipart: unexpected end of body\n");
    // The two sizes take the two paths of the form: 1000 bytes stay in memory, 40 MiB go to the
    // temporary file, which must vanish with the client.
    for (std::size_t sent : {std::size_t(1000), std::size_t(40) << 20}) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(s.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A complete part comes before the cut one, to show that a file received whole is not
        // stored when the rest of its form never arrives.
        std::string body =
            filePart(kBoundary, "done.txt", "complete") + filePartHead(kBoundary, "cut.bin") + std::string(sent, 'c');
        // Announces a million bytes more than are sent, so the server is still waiting for the
        // body when the connection closes.
        std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nX-Auth: " + kToken +
                           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                           "\r\nContent-Length: " + std::to_string(body.size() + 1000000) + "\r\n\r\n";
        std::string all = head + body;
        ASSERT_TRUE(sendAll(fd, all));
        ::close(fd);
        EXPECT_TRUE(s.healthy());
        s.expectNoTemporaryFiles();
    }
    // Holds for done.txt too, and for the short body at the start of the test.
    EXPECT_TRUE(listDir(s.dropDir()).empty());
}

} // namespace
