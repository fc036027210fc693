// The send page through the real server: off unless SEND_PAGE=1, and then
// nothing else changes; a value it does not take stops the start; the page's
// headers, its size, and a policy whose hashes are those of its own inline
// script and style.
#include "send_page.hpp"

#include "support/form.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/time.h>

using namespace testing_support;

namespace {

const std::string kToken = "s3cret";
const std::string kBoundary = "sendPageBoundary";

// A response as a client sees it, but for its Date.
std::string withoutDate(const HttpResponse& r) {
    std::string out = std::to_string(r.status) + " " + r.reason + "\n";
    for (const auto& [k, v] : r.headers)
        if (k != "Date") out += k + ": " + v + "\n";
    return out + "\n" + r.body;
}

// Every route, with the answers the page must leave alone, in one order:
// what a server in a drop directory holding the same files answers.
std::vector<std::string> answers(int port) {
    const std::vector<std::pair<std::string, std::string>> form = {
        {"X-Auth", kToken}, {"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
    std::vector<std::string> out;
    out.push_back(withoutDate(request(port, "GET", "/")));
    out.push_back(withoutDate(request(port, "GET", "/files")));
    out.push_back(withoutDate(request(port, "HEAD", "/files")));
    out.push_back(withoutDate(request(port, "GET", "/download?name=a%20%3Cb%3E.txt")));
    out.push_back(withoutDate(request(port, "GET", "/download?name=a.txt", {{"Range", "bytes=1-2"}})));
    out.push_back(withoutDate(request(port, "POST", "/upload", form, fileForm(kBoundary, {{"new.txt", "new"}}))));
    out.push_back(
        withoutDate(request(port, "POST", "/upload", {{"X-Auth", "wrong"}}, fileForm(kBoundary, {{"x.txt", "x"}}))));
    out.push_back(withoutDate(request(port, "POST", "/upload", form, "--" + kBoundary + "--\r\n")));
    out.push_back(withoutDate(request(port, "GET", "/files")));
    out.push_back(withoutDate(request(port, "DELETE", "/files")));
    out.push_back(withoutDate(request(port, "GET", "/send/")));
    out.push_back(withoutDate(request(port, "GET", "/sendx")));
    return out;
}

std::string sha256Base64(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char out[128];
    const int len = EVP_EncodeBlock(out, digest, int(n));
    return std::string(reinterpret_cast<const char*>(out), std::size_t(len));
}

// The content of every <tag ...>...</tag> in the page, found as a browser's
// parser finds these raw-text elements: the first "</tag" after the opening
// ends it, in any letter case. (A scan, not a regular expression: the
// library's matcher recurses once per character of a long script.)
std::vector<std::string> elements(const std::string& html, const std::string& tag) {
    std::string lower = html;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> out;
    for (std::size_t at = lower.find("<" + tag); at != std::string::npos; at = lower.find("<" + tag, at + 1)) {
        const char after = at + 1 + tag.size() < lower.size() ? lower[at + 1 + tag.size()] : '\0';
        if (after != '>' && after != ' ' && after != '\t' && after != '\n') continue;
        const std::size_t open = lower.find('>', at);
        const std::size_t close = lower.find("</" + tag, open);
        if (open == std::string::npos || close == std::string::npos) break;
        out.push_back(html.substr(open + 1, close - open - 1));
        at = close;
    }
    return out;
}

// The sources a directive of the policy names, in order; nullopt when the
// policy has no such directive.
std::optional<std::vector<std::string>> directive(const std::string& policy, const std::string& name) {
    std::size_t from = 0;
    while (from < policy.size()) {
        std::size_t end = policy.find(';', from);
        if (end == std::string::npos) end = policy.size();
        std::istringstream words(policy.substr(from, end - from));
        std::string first;
        words >> first;
        if (first == name) {
            std::vector<std::string> sources;
            for (std::string w; words >> w;) sources.push_back(w);
            return sources;
        }
        from = end + 1;
    }
    return std::nullopt;
}

} // namespace

// Unset, empty and "1" start; any other value ends the start with exit
// status 1 and one log line naming the values, before anything is made.
TEST(SendPage, SettingValues) {
    struct Case {
        std::optional<std::string> value;
        bool starts;
    };
    const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", true}, {"0", false}, {"true", false},
                          {"yes", false},       {" 1", false}, {"1 ", false}, {"01", false}, {"on", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "SEND_PAGE=\"" + *c.value + "\"" : std::string("SEND_PAGE unset"));
        TempDir home;
        const int port = freePort();
        ServerProcess::Env env{{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)},
                               {"AUTH_TOKEN", kToken}};
        if (c.value) env["SEND_PAGE"] = *c.value;
        ServerProcess p(env, c.starts ? std::optional<int>(port) : std::nullopt);
        if (c.starts) {
            EXPECT_EQ(request(port, "GET", "/").body, "ok");
            EXPECT_EQ(request(port, "GET", "/send").status, c.value == "1" ? 200 : 404);
            continue;
        }
        EXPECT_EQ(p.waitExit(), 1);
        const std::string log = p.log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("SEND_PAGE takes 1 (the send page on) or nothing (unset or empty: off)"), std::string::npos)
            << log;
        EXPECT_FALSE(exists(home / ".kelpwick")) << "made before the setting was checked";
    }
}

// With the page on, every other answer is byte for byte the one without it:
// the same requests to two servers over drop directories of the same files.
// Off, /send is unknown.
TEST(SendPage, OtherRoutesAnswerAsWithoutIt) {
    std::map<std::string, std::vector<std::string>> seen;
    for (const std::string setting : {"", "1"}) {
        TempDir dir;
        const std::string drop = dir / "drops";
        ASSERT_EQ(run("mkdir " + shellQuote(drop)).status, 0);
        writeFile(drop + "/a.txt", "abcdef");
        writeFile(drop + "/a <b>.txt", "<b>");
        // One time for both directories' files, so that Last-Modified is
        // the same however long the first server took.
        for (const char* name : {"/a.txt", "/a <b>.txt"}) {
            const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
            ASSERT_EQ(::utimes((drop + name).c_str(), times), 0);
        }
        TestServer s({{"DROP_DIR", drop}, {"AUTH_TOKEN", kToken}, {"SEND_PAGE", setting}});
        seen[setting] = answers(s.port());
        auto page = request(s.port(), "GET", "/send");
        if (setting.empty()) {
            EXPECT_EQ(page.status, 404);
            EXPECT_EQ(page.body, "404 page not found\n");
        }
    }
    EXPECT_EQ(seen[""], seen["1"]);
}

// The page's answer to GET and HEAD; other methods are refused with the
// ones it takes.
TEST(SendPage, HeadersSizeAndMethods) {
    TestServer s({{"AUTH_TOKEN", kToken}, {"SEND_PAGE", "1"}});
    auto get = request(s.port(), "GET", "/send");
    ASSERT_EQ(get.status, 200);
    EXPECT_EQ(get.body, sendPageHtml());
    EXPECT_LE(get.body.size(), 32u * 1024);
    EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size()));
    EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.header("Cache-Control"), "no-store");
    EXPECT_EQ(get.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(get.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(get.header("Content-Security-Policy"));

    const std::string raw = rawExchange(s.port(), "HEAD /send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto head = parseResponses(raw, true);
    ASSERT_EQ(head.size(), 1u) << raw;
    EXPECT_EQ(head[0].status, 200);
    EXPECT_EQ(head[0].body, "");
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "a body after the head of HEAD";
    auto strip = [](HttpResponse r) {
        std::erase_if(r.headers, [](const auto& h) { return h.first == "Date"; });
        return r.headers;
    };
    EXPECT_EQ(strip(head[0]), strip(get));

    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        SCOPED_TRACE(method);
        auto r = request(s.port(), method, "/send");
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    }
    // The query and a clean path's forms reach the page too; the fragment
    // never comes.
    EXPECT_EQ(request(s.port(), "GET", "/send?x=1").status, 200);
    EXPECT_EQ(request(s.port(), "GET", "/./send").status, 301);
}

// The policy allows exactly the page's own inline script and style, by
// hash, and connections to its own origin; nothing else from anywhere.
TEST(SendPage, PolicyHashesAreThoseOfTheInlineScriptAndStyle) {
    TestServer s({{"AUTH_TOKEN", kToken}, {"SEND_PAGE", "1"}});
    auto r = request(s.port(), "GET", "/send");
    ASSERT_EQ(r.status, 200);
    const std::string policy = r.header("Content-Security-Policy").value_or("");
    auto hashes = [](const std::vector<std::string>& contents) {
        std::vector<std::string> out;
        for (const auto& c : contents) out.push_back("'sha256-" + sha256Base64(c) + "'");
        return out;
    };
    const auto scripts = elements(r.body, "script"), styles = elements(r.body, "style");
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(styles.size(), 1u);
    EXPECT_EQ(directive(policy, "script-src"), hashes(scripts)) << policy;
    EXPECT_EQ(directive(policy, "style-src"), hashes(styles)) << policy;
    EXPECT_EQ(directive(policy, "default-src"), std::vector<std::string>{"'none'"}) << policy;
    EXPECT_EQ(directive(policy, "connect-src"), std::vector<std::string>{"'self'"}) << policy;
    // Nothing that the policy would let through by other means.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("*"), std::string::npos) << policy;

    // A changed page gets the hashes of what it holds.
    const std::string other = "<style>a{}</style><script>1</script><script>2</script>";
    const std::string changed = contentSecurityPolicy(other);
    EXPECT_EQ(directive(changed, "script-src"), hashes({"1", "2"})) << changed;
    EXPECT_EQ(directive(changed, "style-src"), hashes({"a{}"})) << changed;
}

// The page needs nothing from elsewhere (a LAN may have no internet), sets
// no style by attribute (the policy would block it), and never reads a
// file into the page: files go to the browser's own upload of a form.
TEST(SendPage, PageIsSelfContainedAndReadsNoFile) {
    const std::string page(sendPageHtml());
    for (const char* absent : {"http://", "https://", "//cdn", " src=", "<link", "@import", "url(", " style=",
                               "FileReader", "arrayBuffer", ".text()", ".stream()", ".slice(", "innerHTML",
                               "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << "the page holds " << absent;
    }
}
