// The listing in a real browser: headless Chromium opens /files of a server
// on 127.0.0.1 whose drop directory holds names that need escaping, shows
// each name as it is, and each link leads to the exact bytes of its file,
// fetched by the browser itself and by curl. A screenshot of the page is
// kept under the build directory, in test-artifacts/.
//
// Chromium is BRIMLET_CHROMIUM when set, else chromium on PATH, installed
// from Debian when missing (as root).
#include "debian_packages.hpp"
#include "support/testing.hpp"
#include "support/tls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Names with a blank, "&", "'", "\"", "+", "#", "%", "?", "=", "<", ">", a
// leading blank and letters outside ASCII.
const std::vector<std::string>& trickyNames() {
    static const std::vector<std::string> names = {
        "holiday photo.txt", "R&D notes.txt", "it's.txt",   "say \"hi\".txt",     "1+1.txt",
        "a+b c.txt",         "#tag.txt",      "100%.txt",   "%41.txt",            "?q=1.txt",
        "<i>.txt",           " lead.txt",     "naïve façade.txt", "Ωμέγα.txt",   "Привет мир.txt",
    };
    return names;
}

std::string contentOf(std::size_t i) {
    std::string s;
    for (std::size_t n = 0; n <= i; ++n) s += "line " + std::to_string(n) + " of file " + std::to_string(i) + "\n";
    return s;
}

// Text or an attribute value from serialized HTML, entities decoded.
std::string unescapeHtml(std::string s) {
    static const std::pair<std::string_view, std::string_view> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#34;", "\""}, {"&nbsp;", "\xC2\xA0"},
        {"&amp;", "&"}};
    for (const auto& [from, to] : entities)
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    return s;
}

std::string chromiumBinary(std::string& whyNot) {
    if (const char* c = std::getenv("BRIMLET_CHROMIUM"); c && *c) return c;
    whyNot = ensureProgram("chromium", "chromium");
    return "chromium";
}

class Chromium {
public:
    explicit Chromium(std::string binary) : binary_(std::move(binary)) {}

    // Runs the browser on the URL with the given action flags; its standard
    // output, or a failure with what it said.
    CommandResult run(const std::string& action, const std::string& url) {
        std::string flags =
            " --headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update"
            " --disable-sync --disable-quic --no-default-browser-check --user-data-dir=" +
            shellQuote(profile_ / "profile");
        if (::geteuid() == 0) flags += " --no-sandbox";
        // A home of its own, so that nothing of the user's is read or written.
        const std::string env = "HOME=" + shellQuote(profile_.path()) + " XDG_CONFIG_HOME=" + shellQuote(profile_ / "config") +
                                " XDG_CACHE_HOME=" + shellQuote(profile_ / "cache");
        return testing_support::run(env + " timeout 120 " + shellQuote(binary_) + flags + " " + action + " " +
                                    shellQuote(url) + " 2>>" + shellQuote(profile_ / "stderr.log"));
    }
    std::string log() const { return readFile(profile_ / "stderr.log"); }
    // Trusts the CA for TLS servers, in the NSS database of the browser's
    // own home (where Chromium on Linux looks for roots that a user added).
    CommandResult trust(const std::string& caPath) {
        const std::string db = "sql:" + profile_ / ".pki/nssdb";
        fs::create_directories(profile_ / ".pki/nssdb");
        return testing_support::run("certutil -d " + shellQuote(db) + " -N --empty-password && certutil -d " +
                                    shellQuote(db) + " -A -t C,, -n 'brimlet test CA' -i " + shellQuote(caPath) +
                                    " 2>>" + shellQuote(profile_ / "stderr.log"));
    }

private:
    std::string binary_;
    TempDir profile_;
};

} // namespace

TEST(Browser, ListingShowsEveryNameAndEachLinkLeadsToItsFile) {
    std::string whyNot;
    const std::string binary = chromiumBinary(whyNot);
    if (!whyNot.empty()) GTEST_SKIP() << "no browser: " << whyNot;

    TestServer server;
    const auto& names = trickyNames();
    for (std::size_t i = 0; i < names.size(); ++i) writeFile(server.dropDir() + "/" + names[i], contentOf(i));
    std::vector<std::string> sorted = names; // the listing's order: the names' bytes
    std::sort(sorted.begin(), sorted.end());

    Chromium browser(binary);
    auto page = browser.run("--dump-dom", server.url("/files"));
    ASSERT_EQ(page.status, 0) << browser.log();

    // The links as the browser built them from the page.
    std::vector<std::string> texts, hrefs;
    const std::regex link(R"re(<li><a href="([^"]*)">([^<]*)</a> \(([^)]*)\)</li>)re");
    for (std::sregex_iterator it(page.out.begin(), page.out.end(), link), end; it != end; ++it) {
        hrefs.push_back(unescapeHtml((*it)[1]));
        texts.push_back(unescapeHtml((*it)[2]));
    }
    ASSERT_EQ(texts, sorted) << page.out;

    for (std::size_t i = 0; i < hrefs.size(); ++i) {
        const std::string& name = texts[i];
        SCOPED_TRACE("\"" + name + "\" -> " + hrefs[i]);
        const std::size_t index = std::size_t(std::find(names.begin(), names.end(), name) - names.begin());
        ASSERT_LT(index, names.size());
        ASSERT_TRUE(hrefs[i].starts_with("/download?name=")) << hrefs[i];
        const std::string url = server.url(hrefs[i]);

        // curl, byte for byte.
        TempDir out;
        auto fetched = run("curl -sS -f -o " + shellQuote(out / "got") + " " + shellQuote(url));
        EXPECT_EQ(fetched.status, 0);
        EXPECT_EQ(readFile(out / "got"), contentOf(index));

        // The browser itself follows the link and shows the text file.
        auto shown = browser.run("--dump-dom", url);
        EXPECT_EQ(shown.status, 0) << browser.log();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(shown.out, m, std::regex("<pre[^>]*>([^<]*)</pre>"))) << shown.out;
        EXPECT_EQ(unescapeHtml(m[1]), contentOf(index));
    }

    // The screenshot, kept for a person to look at.
    const fs::path artifacts = fs::path(BRIMLET_BINARY).parent_path() / "test-artifacts";
    fs::create_directories(artifacts);
    const std::string shot = (artifacts / "browser-files.png").string();
    fs::remove(shot);
    auto taken = browser.run("--window-size=900,700 --screenshot=" + shellQuote(shot), server.url("/files"));
    EXPECT_EQ(taken.status, 0) << browser.log();
    EXPECT_TRUE(readFile(shot).starts_with("\x89PNG\r\n\x1a\n")) << "no screenshot at " << shot;
}

// Over HTTPS, with the test CA trusted the way a user trusts one: the
// listing and a download; before the CA is trusted, neither loads.
TEST(Browser, HttpsWithTheTestCaTrusted) {
    std::string whyNot;
    const std::string binary = chromiumBinary(whyNot);
    if (!whyNot.empty()) GTEST_SKIP() << "no browser: " << whyNot;
    if (auto why = ensureProgram("certutil", "libnss3-tools"); !why.empty()) GTEST_SKIP() << why;
    const auto& certs = testCertificates();
    if (certs.ca.empty()) GTEST_SKIP() << "the openssl command could not make the test certificates";

    TestServer server({{"TLS_CERT", certs.cert}, {"TLS_KEY", certs.key}});
    writeFile(server.dropDir() + "/notes.txt", contentOf(3));
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    const std::string item = "<li><a href=\"/download?name=notes.txt\">notes.txt</a>";

    Chromium browser(binary);
    EXPECT_EQ(browser.run("--dump-dom", base + "/files").out.find(item), std::string::npos) << "trusted without the CA";
    ASSERT_EQ(browser.trust(certs.ca).status, 0) << browser.log();

    auto page = browser.run("--dump-dom", base + "/files");
    ASSERT_EQ(page.status, 0) << browser.log();
    EXPECT_NE(page.out.find(item), std::string::npos) << page.out;
    auto shown = browser.run("--dump-dom", base + "/download?name=notes.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown.out, m, std::regex("<pre[^>]*>([^<]*)</pre>"))) << shown.out;
    EXPECT_EQ(unescapeHtml(m[1]), contentOf(3));
}
