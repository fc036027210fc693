// The send page (SEND_PAGE=1, GET /send) in a real browser: headless
// Chromium, driven over the DevTools protocol by puppeteer-core
// (support/send_page_browser.mjs), opens the page as a phone or a desktop
// does, picks files and watches them go; the test then checks what the
// server stored, what it held in memory and what it logged.
//
// One Chromium serves every case of a run of this program (under ctest each
// case is a run of its own). Chromium is BRIMLET_CHROMIUM when set, else
// chromium on PATH; node and npm are taken from PATH. Each is installed from
// Debian when missing (as root); puppeteer-core is installed from npm once
// per build directory, into browser-driver/ there. A case that cannot have
// one of them is skipped with the reason.
//
// Files and the drop directory live under the build directory's test-tmp/
// and go when the case ends; screenshots stay in test-artifacts/.
#include "debian_packages.hpp"
#include "support/terminal_qr.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The version that runs on Debian 12's nodejs (18) and speaks to its
// chromium; later majors want node 22.
constexpr const char* puppeteerPackage = "puppeteer-core@24.43.1";

const fs::path& buildDir() {
    static const fs::path dir = fs::path(BRIMLET_BINARY).parent_path();
    return dir;
}

// A directory under the build directory's test-tmp/, removed with its
// contents: room for gigabytes that /tmp may not have.
class Scratch {
public:
    Scratch() {
        fs::create_directories(buildDir() / "test-tmp");
        std::string tmpl = (buildDir() / "test-tmp" / "send-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// `size` bytes from a generator seeded with `seed`, streamed to the file.
void writeRandomFile(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::mt19937_64 gen(seed);
    std::string block(1 << 20, '\0');
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < n; i += 8) {
            const std::uint64_t v = gen();
            std::memcpy(block.data() + i, &v, std::min<std::size_t>(8, n - i));
        }
        ASSERT_EQ(std::fwrite(block.data(), 1, n, f), n);
        left -= n;
    }
    std::fclose(f);
}

// A sparse file of `size` bytes with a 64 KiB random block every 64 MiB and
// a little (and one at the very end): a misplaced or lost piece of it shows
// in its digest.
void writeSparseFile(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    std::mt19937_64 gen(size);
    std::string block(64 << 10, '\0');
    auto put = [&](std::uint64_t at) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t v = gen();
            std::memcpy(block.data() + i, &v, 8);
        }
        ASSERT_EQ(::pwrite(fd, block.data(), block.size(), off_t(at)), ssize_t(block.size()));
    };
    for (std::uint64_t at = 0; at + block.size() <= size; at += (64 << 20) + 4099) put(at);
    put(size - block.size());
    ::close(fd);
}

// The SHA-256 of a file, read in pieces, as hex; empty when it cannot be read.
std::string sha256(const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string buf(1 << 20, '\0');
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) EVP_DigestUpdate(ctx, buf.data(), n);
    std::fclose(f);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// The names in a directory.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The token as it goes into the fragment: every byte but letters, digits
// and "-_.~" percent-encoded.
std::string percentEncode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

// A Chromium with its DevTools endpoint open, in a process group of its own
// and a home of its own; ended by its group's id.
class Browser {
public:
    // Starts it; the endpoint is empty (and why() says why) when it failed.
    explicit Browser(const std::string& binary) {
        fs::create_directories(profile_.path() + "/config");
        const std::string errPath = profile_ / "stderr.log";
        std::vector<std::string> args = {binary,
                                         "--headless",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--no-default-browser-check",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-quic",
                                         "--remote-debugging-address=127.0.0.1",
                                         "--remote-debugging-port=0",
                                         "--user-data-dir=" + profile_ / "profile",
                                         "about:blank"};
        if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
        // A UTF-8 locale, as a person's session has: in the C locale Chromium
        // drops picked files whose paths are not ASCII.
        std::vector<std::string> env = {"HOME=" + profile_.path(), "XDG_CONFIG_HOME=" + profile_ / "config",
                                        "XDG_CACHE_HOME=" + profile_ / "cache", "LANG=C.UTF-8"};
        if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid_ < 0) return;
        ::setpgid(pid_, pid_);
        const std::regex listening("DevTools listening on (ws://[^\\s]+)");
        for (int i = 0; i < 600 && endpoint_.empty(); ++i) {
            std::smatch m;
            const std::string err = readFile(errPath);
            if (std::regex_search(err, m, listening)) endpoint_ = m[1];
            else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            } else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Browser() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ::kill(-pid_, SIGKILL); // what is left of its group
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    std::string log() const { return readFile(profile_ / "stderr.log"); }

private:
    TempDir profile_;
    pid_t pid_ = -1;
    std::string endpoint_;
};

// What the driver saw: "key=value" lines, in order.
struct Seen {
    int status = -1;
    std::string errors;
    std::vector<std::pair<std::string, std::string>> lines;

    std::string operator[](std::string_view key) const {
        for (const auto& [k, v] : lines)
            if (k == key) return v;
        return "(not reported: " + std::string(key) + ")";
    }
    std::vector<std::string> all(std::string_view key) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : lines)
            if (k == key) out.push_back(v);
        return out;
    }
    long number(std::string_view key) const {
        const std::string v = (*this)[key];
        return v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) ? -1 : std::atol(v.c_str());
    }
    std::string file(std::size_t i, std::string_view what) const {
        return (*this)["file." + std::to_string(i) + "." + std::string(what)];
    }
    // Everything, for a failure's message.
    std::string dump() const {
        std::string out;
        for (const auto& [k, v] : lines)
            if (!k.starts_with("header.")) out += k + "=" + v + "\n";
        return out + errors;
    }
};

struct Job {
    std::string url;
    std::vector<fs::path> files;
    std::string view = "phone";
    std::string inject = "none";
    std::optional<long> relayCutAfter; // set: through the relay; > 0: cut connections past it
    int relayCuts = 1;                 // how many
    std::string until = "done";
    int timeoutMs = 60000;
    bool followFilesLink = false;
    bool headers = false; // log every request's headers
    std::string screenshot;
};

class SendPageBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string chromium = "chromium";
        if (const char* c = std::getenv("BRIMLET_CHROMIUM"); c && *c) chromium = c;
        else if (auto why = ensureProgram("chromium", "chromium"); !why.empty()) {
            whyNot_ = "no browser: " + why;
            return;
        }
        if (auto why = ensureProgram("node", "nodejs"); !why.empty()) {
            whyNot_ = "no node: " + why;
            return;
        }
        if (auto why = ensurePuppeteer(); !why.empty()) {
            whyNot_ = why;
            return;
        }
        browser_ = new Browser(chromium);
        if (browser_->endpoint().empty()) whyNot_ = "chromium did not open its DevTools endpoint: " + browser_->log();
    }
    static void TearDownTestSuite() {
        delete browser_;
        browser_ = nullptr;
    }
    void SetUp() override {
        if (!whyNot_.empty()) GTEST_SKIP() << whyNot_;
        ASSERT_FALSE(scratch_.path().empty()) << "no scratch directory under " << buildDir();
    }

    // puppeteer-core in the build directory's browser-driver/, installed
    // there once (one installer at a time); the empty string when it is
    // there, else why not.
    static std::string ensurePuppeteer() {
        const fs::path dir = buildDir() / "browser-driver";
        const fs::path marker = dir / "node_modules/puppeteer-core/package.json";
        if (fs::exists(marker)) return {};
        if (auto why = ensureProgram("npm", "npm"); !why.empty()) return "no npm: " + why;
        fs::create_directories(dir);
        if (!fs::exists(dir / "package.json")) writeFile(dir / "package.json", "{\"private\": true}\n");
        run("cd " + shellQuote(dir.string()) + " && flock .install-lock sh -c " +
            shellQuote("test -e node_modules/puppeteer-core/package.json || timeout 600 npm install --prefix . --fetch-retries=1 "
                       "--no-audit --no-fund --no-save --no-package-lock --loglevel=error " +
                       std::string(puppeteerPackage)) +
            " </dev/null >npm.log 2>&1");
        if (fs::exists(marker)) return {};
        return std::string("npm could not install ") + puppeteerPackage + " (no registry reachable?): " +
               readFile(dir / "npm.log").substr(0, 400);
    }

    Seen drive(const Job& job) {
        static int n = 0;
        const fs::path jobPath = scratch_ / ("job-" + std::to_string(++n) + ".json");
        std::string files = "[";
        for (const auto& f : job.files) files += (files.size() > 1 ? "," : "") + jsonString(f.string());
        files += "]";
        const std::string relay =
            job.relayCutAfter ? "{\"cutAfter\":" + std::to_string(*job.relayCutAfter) +
                                    ",\"cuts\":" + std::to_string(job.relayCuts) + "}"
                              : std::string("null");
        writeFile(jobPath, "{\"nodeModules\":" + jsonString((buildDir() / "browser-driver/node_modules").string()) +
                               ",\"ws\":" + jsonString(browser_->endpoint()) + ",\"url\":" + jsonString(job.url) +
                               ",\"files\":" + files + ",\"view\":" + jsonString(job.view) +
                               ",\"inject\":" + jsonString(job.inject) + ",\"relay\":" + relay +
                               ",\"until\":" + jsonString(job.until) + ",\"timeoutMs\":" + std::to_string(job.timeoutMs) +
                               ",\"followFilesLink\":" + (job.followFilesLink ? "true" : "false") +
                               ",\"headers\":" + (job.headers ? "true" : "false") +
                               ",\"screenshot\":" + (job.screenshot.empty() ? "null" : jsonString(job.screenshot)) + "}");
        const fs::path script = fs::path(__FILE__).parent_path() / "support/send_page_browser.mjs";
        const fs::path errPath = scratch_ / ("job-" + std::to_string(n) + ".err");
        auto r = run("timeout 300 node " + shellQuote(script.string()) + " " + shellQuote(jobPath.string()) + " 2>" +
                     shellQuote(errPath.string()));
        Seen seen;
        seen.status = r.status;
        seen.errors = readFile(errPath);
        std::size_t from = 0;
        while (from < r.out.size()) {
            std::size_t end = r.out.find('\n', from);
            if (end == std::string::npos) end = r.out.size();
            const std::string line = r.out.substr(from, end - from);
            from = end + 1;
            const std::size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value;
            for (std::size_t i = eq + 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    value += line[i + 1] == 'n' ? '\n' : line[i + 1];
                    ++i;
                } else {
                    value += line[i];
                }
            }
            seen.lines.emplace_back(line.substr(0, eq), value);
        }
        return seen;
    }

    // A server with the page on, everything of it in the scratch directory;
    // without a port, for TestServer, which picks one.
    ServerProcess::Env serverEnv(const std::string& token, std::optional<int> port = std::nullopt) {
        fs::create_directories(scratch_ / "home");
        fs::create_directories(scratch_ / "tmp");
        ServerProcess::Env env = {{"HOME", (scratch_ / "home").string()}, {"DROP_DIR", dropDir().string()},
                                  {"HOST", "127.0.0.1"},                  {"AUTH_TOKEN", token},
                                  {"TMPDIR", (scratch_ / "tmp").string()}, {"SEND_PAGE", "1"}};
        if (port) env["PORT"] = std::to_string(*port);
        return env;
    }
    fs::path dropDir() const { return scratch_ / "drops"; }
    static std::string pageUrl(int port, const std::string& token) {
        return "http://127.0.0.1:" + std::to_string(port) + "/send#token=" + percentEncode(token);
    }
    static fs::path artifacts() {
        fs::create_directories(buildDir() / "test-artifacts");
        return buildDir() / "test-artifacts";
    }

    Scratch scratch_;
    static inline std::string whyNot_;
    static inline Browser* browser_ = nullptr;
};

// The terminal's output until the code and a line of text under it.
std::string terminalUntilTheCodesText(ServerProcess& p) {
    std::string shown;
    for (int i = 0; i < 100; ++i) {
        shown = p.output("\x01", std::chrono::milliseconds(100));
        const std::size_t code = shown.rfind("\x1b[");
        if (code == std::string::npos) continue;
        const std::size_t rowEnd = shown.find("\r\n", code);
        if (rowEnd == std::string::npos) continue;
        const std::size_t textEnd = shown.find("\r\n", rowEnd + 2);
        if (textEnd != std::string::npos && textEnd > rowEnd + 2) break;
    }
    return shown;
}

} // namespace

// A phone scans the terminal's code and sends twenty files, three of them
// named image.jpg and one of 2 GiB: each is stored exactly, under the name
// the page shows; memory stays flat on both sides.
TEST_F(SendPageBrowser, PhoneSendsTwentyFilesFromTheScannedAddress) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    const std::string token = "k7Pq2xZe";
    const int port = freePort();
    ServerProcess server(serverEnv(token, port), port, {}, {}, Stdout::terminal);
    const std::string shown = terminalUntilTheCodesText(server);
    TempDir qr;
    const std::string url = decodeShownCode(shown, qr);
    ASSERT_EQ(url, pageUrl(port, token)) << shown;

    // Local files: the three image.jpg in folders of their own, as a phone's
    // picker hands them over.
    constexpr std::uint64_t big = 2ull << 30;
    struct Local {
        fs::path path;
        std::uint64_t size;
    };
    std::vector<Local> local;
    // No name holds a double quote: Chromium writes one as %22 in the form,
    // and the server stores the name as it arrives.
    const std::vector<std::pair<std::string, std::uint64_t>> chosen = {
        {"a/image.jpg", 1234567},
        {"holiday photo.heic", 3 << 20},
        {"b/image.jpg", 0},
        {"R&D notes.txt", 1},
        {"video.mov", big},
        {"c/image.jpg", 65537},
        {"Ωμέγα.txt", 4097},
        {"100%.txt", 65535},
        {"#tag.txt", 100},
        {"a+b c.txt", 33 << 20}, // past a form's in-memory share
        {"it's.txt", 12345},
        {"x.txt", 777},
        {"naïve façade.txt", 1 << 20},
        {"?q=1.txt", 2048},
        {" lead.txt", 10},
        {"Привет мир.txt", 99999},
        {"e.bin", 5 << 20},
        {"f.bin", 17},
        {"g.bin", 300000},
        {"h.bin", 8 << 20},
    };
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const fs::path p = scratch_ / "local" / chosen[i].first;
        fs::create_directories(p.parent_path());
        if (chosen[i].second == big) writeSparseFile(p, big);
        else writeRandomFile(p, chosen[i].second, i + 1);
        local.push_back({p, chosen[i].second});
    }
    if (HasFatalFailure()) return;

    // The terminal is read all along, as a person's terminal is.
    std::atomic<bool> reading = true;
    std::thread terminal([&] {
        while (reading) server.output("\x01", std::chrono::milliseconds(100));
    });
    const long rssBefore = statusValue(server.pid(), "VmRSS");
    Job job;
    job.url = url;
    for (const auto& l : local) job.files.push_back(l.path);
    job.timeoutMs = 150000;
    const Seen seen = drive(job);
    const long rssPeak = statusValue(server.pid(), "VmHWM");
    reading = false;
    terminal.join();

    ASSERT_EQ(seen.status, 0) << seen.dump();
    ASSERT_EQ(seen["timed-out"], "false") << seen.dump();
    ASSERT_EQ(seen.number("files"), long(local.size())) << seen.dump();
    std::multiset<std::string> imageNames;
    std::set<std::string> stored;
    for (std::size_t i = 0; i < local.size(); ++i) {
        const std::string name = local[i].path.filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(seen.file(i, "name"), name) << "the queue keeps the order chosen";
        EXPECT_EQ(seen.file(i, "state"), "saved");
        EXPECT_EQ(seen.file(i, "pct"), "100 %");
        EXPECT_EQ(seen.file(i, "bar"), "100");
        const std::string result = seen.file(i, "result");
        if (name == "image.jpg") {
            imageNames.insert(result);
        } else {
            EXPECT_EQ(result, name);
        }
        stored.insert(result);
        EXPECT_EQ(fs::file_size(dropDir() / result), local[i].size);
        EXPECT_EQ(sha256(dropDir() / result), sha256(local[i].path));
    }
    EXPECT_EQ(imageNames, (std::multiset<std::string>{"image.jpg", "image (1).jpg", "image (2).jpg"}));
    EXPECT_EQ(namesIn(dropDir()), stored) << "nothing stored beyond the twenty";
    EXPECT_EQ(seen["total"], seen["totalMax"]);
    EXPECT_NE(seen["totalText"].find("100"), std::string::npos) << seen["totalText"];
    EXPECT_LE(seen.number("uploads-at-once"), 2) << "two at a time";
    EXPECT_EQ(seen.number("uploads-at-once"), 2) << "two at a time";

    // Memory: the server's peak over its start, the page's heap at its most.
    ASSERT_GT(rssBefore, 0);
    EXPECT_LT(rssPeak - rssBefore, 64 * 1024) << "kB; before " << rssBefore << " kB";
    EXPECT_GT(seen.number("heap-most"), 0) << seen.dump();
    EXPECT_LT(seen.number("heap-most"), 64l << 20) << "bytes of the page's JS heap";
    std::cout << "[ timing   ] " << seen["elapsed-ms"] << " ms in the browser; server RSS +" << (rssPeak - rssBefore)
              << " kB; page heap at most " << seen.number("heap-most") / 1024 << " KiB\n";
}

// A wrong token is said at once, before any file's content goes: within
// 2 s of the page's start, under 64 KiB sent in all, nothing stored; the
// token form is offered again.
TEST_F(SendPageBrowser, WrongTokenIsReportedAtOnceAndNoFileGoes) {
    TestServer server(serverEnv("right-one"));
    writeRandomFile(scratch_ / "local/clip.mp4", 16 << 20, 7);
    Job job;
    job.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/send#token=wrong-one";
    job.files = {scratch_ / "local/clip.mp4"};
    job.relayCutAfter = 0; // through the relay, which counts what is sent
    job.until = "wrong-token";
    job.timeoutMs = 10000;
    const Seen seen = drive(job);
    ASSERT_EQ(seen.status, 0) << seen.dump();
    ASSERT_EQ(seen["timed-out"], "false") << "no \"wrong token\" shown:\n" << seen.dump();
    EXPECT_LT(seen.number("wrong-token-ms"), 2000);
    EXPECT_LT(seen.number("relay-client-bytes"), 64 << 10) << "bytes sent by the browser";
    EXPECT_EQ(seen["tokenFormShown"], "true");
    EXPECT_NE(seen.file(0, "state"), "saved");
    EXPECT_TRUE(namesIn(dropDir()).empty());
    std::cout << "[ timing   ] \"wrong token\" after " << seen["wrong-token-ms"] << " ms; "
              << seen["relay-client-bytes"] << " bytes sent by the browser\n";
}

// The token from the scanned code stays out of the server's log, out of
// every header the browser sends but X-Auth (a Referer above all, also of
// the page that the files link leads to) and out of the address bar once
// the page has loaded. The token has signs that the fragment must carry
// percent-encoded.
TEST_F(SendPageBrowser, TokenStaysOutOfTheLogTheHeadersAndTheAddressBar) {
    if (auto why = ensureProgram("zbarimg", "zbar-tools"); !why.empty()) GTEST_SKIP() << why;
    const std::string token = "Tk+9%e&x=1";
    const int port = freePort();
    ServerProcess server(serverEnv(token, port), port, {}, {}, Stdout::terminal);
    const std::string shown = terminalUntilTheCodesText(server);
    TempDir qr;
    const std::string url = decodeShownCode(shown, qr);
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/send#token=")) << url << "\n" << shown;

    writeRandomFile(scratch_ / "local/note.txt", 5000, 3);
    std::atomic<bool> reading = true;
    std::thread terminal([&] {
        while (reading) server.output("\x01", std::chrono::milliseconds(100));
    });
    Job job;
    job.url = url;
    job.files = {scratch_ / "local/note.txt"};
    job.followFilesLink = true;
    job.headers = true;
    const Seen seen = drive(job);
    reading = false;
    terminal.join();

    ASSERT_EQ(seen.status, 0) << seen.dump();
    ASSERT_EQ(seen.file(0, "state"), "saved") << seen.dump();
    EXPECT_EQ(sha256(dropDir() / "note.txt"), sha256(scratch_ / "local/note.txt"));
    const std::string forms[] = {token, percentEncode(token), url.substr(url.find('#'))};
    for (const std::string& form : forms) {
        SCOPED_TRACE("the token as " + form);
        EXPECT_EQ(server.log().find(form), std::string::npos) << server.log();
        EXPECT_EQ(seen["address-after-load"].find(form), std::string::npos);
        EXPECT_EQ(seen["address-after-load"].find("token"), std::string::npos) << seen["address-after-load"];
        for (const auto& [key, value] : seen.lines) {
            if (key == "header.x-auth") continue;
            if (key.starts_with("header.") || key == "request" || key == "after-link") {
                EXPECT_EQ(value.find(form), std::string::npos) << key << ": " << value;
            }
        }
    }
    EXPECT_EQ(seen["stored"], token) << "kept under brimlet.token";
    EXPECT_EQ(seen.all("header.x-auth"), std::vector<std::string>(seen.all("header.x-auth").size(), token));
    EXPECT_FALSE(seen.all("header.x-auth").empty());
    // The send page's requests carry no Referer; the listing's own may name the listing.
    for (const std::string& referer : seen.all("header.referer")) EXPECT_EQ(referer.find("/send"), std::string::npos) << referer;
    EXPECT_EQ(seen["after-link"], "http://127.0.0.1:" + std::to_string(port) + "/files");
}

// The connection that carries a file is cut in the middle (by a relay in
// front of the server): the page tries again, and the file is stored once,
// exactly. Chromium itself sends a request again, once, when a connection
// it reused fails before the answer; so two connections are cut, and the
// page's own retry takes the file.
TEST_F(SendPageBrowser, CutConnectionIsRetriedAndTheFileStoredOnce) {
    const std::string token = "cut-token";
    TestServer server(serverEnv(token));
    writeRandomFile(scratch_ / "local/movie.mp4", 12 << 20, 11);
    Job job;
    job.url = pageUrl(server.port(), token);
    job.files = {scratch_ / "local/movie.mp4"};
    job.relayCutAfter = 3 << 20;
    job.relayCuts = 2;
    job.timeoutMs = 30000;
    const Seen seen = drive(job);
    ASSERT_EQ(seen.status, 0) << seen.dump();
    EXPECT_EQ(seen.number("relay-cuts"), 2) << seen.dump();
    EXPECT_EQ(seen.file(0, "state"), "saved") << seen.dump();
    EXPECT_NE(seen["states-seen"].find("retrying"), std::string::npos) << seen["states-seen"];
    EXPECT_EQ(seen.file(0, "result"), "movie.mp4");
    EXPECT_EQ(namesIn(dropDir()), std::set<std::string>{"movie.mp4"});
    EXPECT_EQ(sha256(dropDir() / "movie.mp4"), sha256(scratch_ / "local/movie.mp4"));
}

// Without a wake lock and with localStorage missing or refusing (a plain
// HTTP page on a LAN, a locked-down browser), the page still sends, and asks
// for the screen to be kept on.
TEST_F(SendPageBrowser, SendsWithoutWakeLockOrStorage) {
    const std::string token = "no-storage";
    TestServer server(serverEnv(token));
    writeRandomFile(scratch_ / "local/scan.pdf", 2 << 20, 5);
    for (const std::string inject : {"no-storage-missing", "no-storage-throwing"}) {
        SCOPED_TRACE(inject);
        fs::remove_all(dropDir());
        fs::create_directories(dropDir());
        Job job;
        job.url = pageUrl(server.port(), token);
        job.files = {scratch_ / "local/scan.pdf"};
        job.inject = inject;
        job.timeoutMs = 20000;
        const Seen seen = drive(job);
        ASSERT_EQ(seen.status, 0) << seen.dump();
        EXPECT_EQ(seen.file(0, "state"), "saved") << seen.dump();
        EXPECT_EQ(sha256(dropDir() / "scan.pdf"), sha256(scratch_ / "local/scan.pdf"));
        EXPECT_EQ(seen["keepAwakeShown"], "true");
        EXPECT_NE(seen["keepAwakeText"].find("keep this screen on until the files are sent"), std::string::npos)
            << seen["keepAwakeText"];
        EXPECT_EQ(seen["address-after-load"].find("token"), std::string::npos) << seen["address-after-load"];
    }
}

// A name that is HTML markup is stored under that name and shown as that
// text, in the queue and as the stored name; no element is made of it and
// nothing of it runs.
TEST_F(SendPageBrowser, MarkupInANameIsShownAsText) {
    const std::string token = "markup";
    TestServer server(serverEnv(token));
    const std::string name = "<img src=x onerror=alert(1)>.jpg";
    writeRandomFile(scratch_ / "local" / name, 4000, 9);
    Job job;
    job.url = pageUrl(server.port(), token);
    job.files = {scratch_ / "local" / name};
    job.timeoutMs = 20000;
    const Seen seen = drive(job);
    ASSERT_EQ(seen.status, 0) << seen.dump();
    EXPECT_EQ(seen.file(0, "state"), "saved") << seen.dump();
    EXPECT_EQ(seen.file(0, "name"), name);
    EXPECT_EQ(seen.file(0, "result"), name);
    EXPECT_EQ(namesIn(dropDir()), std::set<std::string>{name});
    EXPECT_EQ(sha256(dropDir() / name), sha256(scratch_ / "local" / name));
    EXPECT_EQ(seen["dialogs"], "0");
    EXPECT_TRUE(seen.all("made").empty()) << seen.all("made")[0];
}

// The page with a queue of long and short names fits the width of a phone
// (390 × 844) and of a desktop window (1280 × 800): nothing scrolls
// sideways. Screenshots go to test-artifacts/ (docs/send-page-phone.png and
// docs/send-page-desktop.png in the sources are copies of them).
TEST_F(SendPageBrowser, NoSidewaysScrollOnAPhoneOrADesktop) {
    const std::string token = "layout";
    TestServer server(serverEnv(token));
    const std::vector<std::pair<std::string, std::uint64_t>> files = {
        {"IMG_20260504_093012_HDR_panorama_of_the_whole_bay_at_dawn_with_the_boats.jpg", 6 << 20},
        {"image.jpg", 900000},
        {"notes.txt", 3000},
    };
    for (std::size_t i = 0; i < files.size(); ++i) writeRandomFile(scratch_ / "local" / files[i].first, files[i].second, i);
    for (const auto& [view, width] : {std::pair<std::string, int>{"phone", 390}, {"desktop", 1280}}) {
        SCOPED_TRACE(view);
        fs::remove_all(dropDir()); // the stored names as the first sender sees them
        fs::create_directories(dropDir());
        Job job;
        job.url = pageUrl(server.port(), token);
        for (const auto& f : files) job.files.push_back(scratch_ / "local" / f.first);
        job.view = view;
        job.timeoutMs = 20000;
        job.screenshot = (artifacts() / ("send-page-" + view + ".png")).string();
        fs::remove(job.screenshot);
        const Seen seen = drive(job);
        ASSERT_EQ(seen.status, 0) << seen.dump();
        EXPECT_EQ(seen.file(0, "state"), "saved") << seen.dump();
        EXPECT_EQ(seen.number("innerWidth"), width);
        EXPECT_LE(seen.number("scrollWidth"), seen.number("clientWidth")) << "the page scrolls sideways";
        EXPECT_TRUE(readFile(job.screenshot).starts_with("\x89PNG\r\n\x1a\n")) << "no screenshot at " << job.screenshot;
    }
}
