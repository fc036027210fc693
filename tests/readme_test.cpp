// The README's shell examples, run as written against a real server on
// 127.0.0.1: HOST:PORT becomes that address, and $TOKEN (or ~/.kelpwick, for
// the example that reads it) holds the server's own token. Each example runs
// in a fresh working directory against a fresh server, with the files it
// names made first, and its output is compared with the output the README
// shows; what it stored or fetched is checked byte for byte.
//
// Examples that build, install or start the service run in service_test;
// `bash scripts/test` is what CI runs. PowerShell is not run: Debian does not
// package it.
#include "readme_blocks.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Bytes that stand for a file of the given kind and size.
std::string content(std::string_view kind, std::size_t size, unsigned seed) {
    std::string s;
    if (kind == "jpeg") s = "\xFF\xD8\xFF\xE0";
    std::mt19937 gen(seed);
    while (s.size() < size) s.push_back(char(gen() & 0xFF));
    s.resize(size);
    return s;
}

struct ExampleRun {
    TestServer& server;
    const std::string& cwd;
    std::string token;
    std::string drop(std::string_view name) const { return server.dropDir() + "/" + std::string(name); }
    std::string local(std::string_view name) const { return cwd + "/" + std::string(name); }
};

struct Example {
    std::string key;       // a piece of the block that tells it apart
    std::string elsewhere; // where it runs instead, when not here
    std::function<void(ExampleRun&)> setup = [](ExampleRun&) {};
    std::function<void(ExampleRun&, const CommandResult&)> check = [](ExampleRun&, const CommandResult&) {};
};

const std::vector<Example>& examples() {
    static const std::vector<Example> table = {
        {"bash scripts/run", "service_test (ReadmeBuildAndService)"},
        {"bash scripts/test", "CI, which runs it as .ci/run"},
        {"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release", "service_test (ReadmeBuildAndService)"},
        {"systemctl --user enable --now brimlet", "service_test (ReadmeBuildAndService)"},
        {"-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake",
         "the arm64 stage of scripts/test: the same toolchain file, and cpack in the install tests"},
        {"journalctl --user -u brimlet", "service_test (ReadmeBuildAndService)"},
        {"DROP_DIR=~/Inbox PORT=9000 build/brimlet", "ReadmeExamples.SettingsExampleStartsTheServer"},
        {"SEND_PAGE=1 build/brimlet", "send_page_test (SendPage.SettingValues) and qrcode_test (QrCode.SendPage...)"},
        {"openssl req -x509", "tls_test (Tls.ReadmeCertificateServesCurl)"},
        {"curl --cacert cert.pem https://HOST:PORT/", "tls_test (Tls.ReadmeCertificateServesCurl)"},
        {"TOKEN=$(sed", "",
         [](ExampleRun&) {},
         [](ExampleRun& r, const CommandResult& out) { EXPECT_EQ(chomp(out.out), r.token); }},
        {"-H \"X-Auth: $TOKEN\" -F file=@photo.jpg http", "",
         [](ExampleRun& r) { writeFile(r.local("photo.jpg"), content("jpeg", 70000, 1)); },
         [](ExampleRun& r, const CommandResult&) { EXPECT_EQ(readFile(r.drop("photo.jpg")), content("jpeg", 70000, 1)); }},
        {"-F file=@photo.jpg -F file=@notes.txt", "",
         [](ExampleRun& r) {
             writeFile(r.drop("photo.jpg"), "sent before");
             writeFile(r.local("photo.jpg"), content("jpeg", 5000, 2));
             writeFile(r.local("notes.txt"), "milk\neggs\n");
         },
         [](ExampleRun& r, const CommandResult&) {
             EXPECT_EQ(readFile(r.drop("photo.jpg")), "sent before");
             EXPECT_EQ(readFile(r.drop("photo (1).jpg")), content("jpeg", 5000, 2));
             EXPECT_EQ(readFile(r.drop("notes.txt")), "milk\neggs\n");
         }},
        {"for f in holiday/*", "",
         [](ExampleRun& r) {
             fs::create_directory(r.local("holiday"));
             writeFile(r.local("holiday/beach 1.jpg"), content("jpeg", 3000, 3));
             writeFile(r.local("holiday/beach 2.jpg"), content("jpeg", 4000, 4));
         },
         [](ExampleRun& r, const CommandResult&) {
             EXPECT_EQ(readFile(r.drop("beach 1.jpg")), content("jpeg", 3000, 3));
             EXPECT_EQ(readFile(r.drop("beach 2.jpg")), content("jpeg", 4000, 4));
         }},
        {"-w '%{http_code}\\n'", "",
         [](ExampleRun& r) { writeFile(r.local("photo.jpg"), content("jpeg", 1000, 5)); },
         [](ExampleRun& r, const CommandResult&) { EXPECT_TRUE(fs::is_empty(r.server.dropDir())); }},
        {"curl http://HOST:PORT/files", "",
         [](ExampleRun& r) { writeFile(r.drop("notes.txt"), "milk\n"); },
         [](ExampleRun&, const CommandResult& out) {
             EXPECT_NE(out.out.find("<li><a href=\"/download?name=notes.txt\">notes.txt</a> (5 B)</li>"),
                       std::string::npos)
                 << out.out;
         }},
        {"-o notes.txt", "",
         [](ExampleRun& r) { writeFile(r.drop("notes.txt"), "milk\neggs\n"); },
         [](ExampleRun& r, const CommandResult&) { EXPECT_EQ(readFile(r.local("notes.txt")), "milk\neggs\n"); }},
        {"--data-urlencode", "",
         [](ExampleRun& r) { writeFile(r.drop("photo (1).jpg"), content("jpeg", 9000, 6)); },
         [](ExampleRun& r, const CommandResult&) { EXPECT_EQ(readFile(r.local("photo (1).jpg")), content("jpeg", 9000, 6)); }},
        // The local piece differs from the server's first bytes, so only a
        // download that really resumes ends in exactly these bytes.
        {"-C -", "",
         [](ExampleRun& r) {
             writeFile(r.drop("video.mp4"), content("", 3 << 20, 7));
             writeFile(r.local("video.mp4"), std::string(1 << 20, 'L'));
         },
         [](ExampleRun& r, const CommandResult&) {
             const std::string expected = std::string(1 << 20, 'L') + content("", 3 << 20, 7).substr(1 << 20);
             EXPECT_TRUE(readFile(r.local("video.mp4")) == expected) << "the download did not resume";
         }},
        {"curl http://HOST:PORT/\n", ""},
    };
    return table;
}

const Example* exampleFor(const ReadmeBlock& b) {
    const Example* found = nullptr;
    for (const auto& e : examples()) {
        if (b.script.find(e.key) == std::string::npos) continue;
        EXPECT_EQ(found, nullptr) << "README line " << b.line << " matches two examples: " << found->key << ", " << e.key;
        found = &e;
    }
    return found;
}

std::vector<ReadmeBlock> shellBlocks() {
    std::vector<ReadmeBlock> out;
    for (auto& b : readmeBlocks())
        if (b.lang == "sh") out.push_back(b);
    return out;
}

} // namespace

// Each shell block is known here, and each entry here is still in the README.
TEST(ReadmeExamples, EveryShellBlockHasItsTest) {
    auto blocks = shellBlocks();
    ASSERT_FALSE(blocks.empty());
    for (const auto& b : blocks) EXPECT_NE(exampleFor(b), nullptr) << "README line " << b.line << ":\n" << b.script;
    for (const auto& e : examples()) {
        bool used = false;
        for (const auto& b : blocks) used = used || b.script.find(e.key) != std::string::npos;
        EXPECT_TRUE(used) << "no README example holds " << e.key;
    }
}

TEST(ReadmeExamples, RunAsWritten) {
    for (const auto& b : shellBlocks()) {
        const Example* e = exampleFor(b);
        if (!e || !e->elsewhere.empty()) continue;
        SCOPED_TRACE("README line " + std::to_string(b.line) + ":\n" + b.script);
        TestServer server;
        TempDir cwd;
        ExampleRun r{server, cwd.path(), chomp(run("sed -n 's/^AUTH_TOKEN=//p' " + shellQuote(server.home() + "/.kelpwick/brimlet.env")).out)};
        ASSERT_EQ(r.token.size(), 8u);
        e->setup(r);
        const std::string script = replaceAll(b.script, "HOST:PORT", "127.0.0.1:" + std::to_string(server.port()));
        // The token example sets TOKEN itself; the others get it as a reader
        // would have it.
        const std::string token = b.script.find("TOKEN=$(") == std::string::npos ? " TOKEN=" + shellQuote(r.token) : "";
        auto out = run("cd " + shellQuote(cwd.path()) + " && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" +
                       shellQuote(server.home()) + token + " bash -e -o pipefail -c " + shellQuote(script) + " 2>" + shellQuote(cwd / ".stderr"));
        EXPECT_EQ(out.status, 0) << readFile(cwd / ".stderr") << server.process().log();
        if (b.hasExpected) {
            EXPECT_EQ(chomp(out.out), b.expected);
        }
        e->check(r, out);
    }
}

// "DROP_DIR=~/Inbox PORT=9000 build/brimlet", with the build's binary, a free
// port in place of 9000 and HOST=127.0.0.1: the server starts, receives into
// ~/Inbox and answers there.
TEST(ReadmeExamples, SettingsExampleStartsTheServer) {
    const std::string key = "DROP_DIR=~/Inbox PORT=9000 build/brimlet";
    std::string line;
    for (const auto& b : shellBlocks())
        if (b.script.find(key) != std::string::npos) line = chomp(b.script);
    ASSERT_EQ(line, key);
    TempDir home;
    const int port = freePort();
    std::string script = replaceAll(replaceAll(line, "9000", std::to_string(port)), "build/brimlet", "exec \"$0\" \"$@\"");
    ServerProcess server({{"HOME", home.path()}, {"HOST", "127.0.0.1"}}, port, {}, {"bash", "-c", script});
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(request(port, "GET", "/").body, "ok");
    EXPECT_NE(server.log().find("drop dir: " + home.path() + "/Inbox\n"), std::string::npos) << server.log();
    EXPECT_TRUE(fs::is_directory(home / "Inbox"));
}
