// A stored file is on disk before the reply says "saved": the server's
// system calls seen through strace, in their order, and syncs that fail
// (strace makes them fail for one path).
#include "support/form.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

const std::string kToken = "tok-durable";
const std::string kBoundary = "dUrAbLe";

HttpResponse upload(int port, const std::string& body) {
    return request(port, "POST", "/upload",
                   {{"X-Auth", kToken}, {"Content-Type", "multipart/form-data; boundary=" + kBoundary}}, body);
}

bool straceWorks() { return run("strace -o /dev/null true 2>/dev/null").status == 0; }

// The server run under strace, its calls written to a file; strace's
// options are made from the drop directory's path.
class Traced {
public:
    using Options = std::function<std::vector<std::string>(const std::string& drop)>;
    explicit Traced(const Options& options) : port_(freePort()) {
        const std::string root = fs::canonical(root_.path());
        drop_ = root + "/drops";
        trace_ = root + "/trace";
        fs::create_directories(drop_);
        fs::create_directories(root + "/tmp");
        std::vector<std::string> launcher{"strace", "-f", "-qq", "-s", "256", "-o", trace_};
        for (auto& o : options(drop_)) launcher.push_back(std::move(o));
        launcher.push_back("--");
        proc_ = std::make_unique<ServerProcess>(
            ServerProcess::Env{{"HOME", root}, {"DROP_DIR", drop_}, {"HOST", "127.0.0.1"},
                               {"PORT", std::to_string(port_)}, {"TMPDIR", root + "/tmp"}, {"AUTH_TOKEN", kToken}},
            port_, std::string(), launcher);
    }
    // strace leaves its tracee running when it is stopped itself: the server
    // goes first, by its pid, and strace ends with it.
    ~Traced() { stop(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        std::istringstream children(readFile("/proc/" + std::to_string(proc_->pid()) + "/task/" +
                                             std::to_string(proc_->pid()) + "/children"));
        pid_t server = 0;
        if (children >> server && server > 0) ::kill(server, SIGTERM);
        proc_->waitExit();
    }
    int port() const { return port_; }
    const std::string& drop() const { return drop_; }
    std::string log() const { return proc_->log(); }
    // The calls made, once the server has stopped.
    std::string trace() {
        stop();
        return readFile(trace_);
    }

private:
    TempDir root_;
    int port_;
    std::string drop_, trace_;
    std::unique_ptr<ServerProcess> proc_;
    bool stopped_ = false;
};

// One system call of the trace: the line it began on and the line it
// returned on (the same unless another thread's call came between).
struct Call {
    std::string name, args, result;
    std::size_t began = 0, returned = 0;
};

std::vector<Call> parseTrace(const std::string& text) {
    static const std::regex full(R"(^(\d+) +([a-z0-9_]+)\((.*)\) += (.*)$)");
    static const std::regex unfinished(R"(^(\d+) +([a-z0-9_]+)\((.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(\d+) +<\.\.\. ([a-z0-9_]+) resumed>(.*)\) += (.*)$)");
    std::vector<Call> calls;
    std::map<std::string, Call> open; // by thread
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
        if (std::regex_match(line, m, full)) {
            calls.push_back({m[2], m[3], m[4], n, n});
        } else if (std::regex_match(line, m, unfinished)) {
            open[m[1]] = {m[2], m[3], "", n, 0};
        } else if (std::regex_match(line, m, resumed) && open.count(m[1])) {
            Call c = open[m[1]];
            open.erase(m[1]);
            c.args += m[3];
            c.result = m[4];
            c.returned = n;
            calls.push_back(c);
        }
    }
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.began < b.began; });
    return calls;
}

// The descriptor an openat of exactly this path returned.
std::string openedFd(const std::vector<Call>& calls, const std::string& path) {
    for (const auto& c : calls)
        if (c.name == "openat" && c.args.find("\"" + path + "\"") != std::string::npos) return c.result;
    return "";
}

bool onFd(const Call& c, const std::string& fd) { return c.args.starts_with(fd + ",") || c.args == fd; }

TEST(UploadDurable, DataThenDirectoryThenReply) {
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
    Traced s([](const std::string&) {
        return std::vector<std::string>{"-e", "trace=openat,write,writev,pwrite64,copy_file_range,fdatasync,fsync,sendmsg,sendto"};
    });
    // One file from memory, one through the form's temporary file.
    const std::string big(40u << 20, 'b');
    auto r = upload(s.port(), fileForm(kBoundary, {{"small.txt", "hello"}, {"big.bin", big}}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[{\"saved\":\"small.txt\"},{\"saved\":\"big.bin\"}]");
    EXPECT_EQ(fs::file_size(s.drop() + "/big.bin"), big.size());

    const auto calls = parseTrace(s.trace());
    auto reply = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
        return (c.name == "sendmsg" || c.name == "sendto" || c.name == "write" || c.name == "writev") &&
               c.args.find("HTTP/1.1 200") != std::string::npos;
    });
    ASSERT_NE(reply, calls.end()) << "no reply in the trace";
    std::size_t lastFileSync = 0;
    for (const std::string name : {"small.txt", "big.bin"}) {
        const std::string fd = openedFd(calls, s.drop() + "/" + name);
        ASSERT_FALSE(fd.empty()) << name;
        std::size_t lastWrite = 0, synced = 0;
        for (const auto& c : calls) {
            if (!onFd(c, fd) && !(c.name == "copy_file_range" && c.args.find(", " + fd + ",") != std::string::npos))
                continue;
            if (c.name == "fdatasync") {
                EXPECT_EQ(c.result, "0");
                if (!synced) synced = c.returned;
            } else if (c.name != "openat" && !synced) {
                lastWrite = std::max(lastWrite, c.returned);
            }
        }
        ASSERT_GT(synced, 0u) << name << " never synced";
        EXPECT_GT(lastWrite, 0u) << name;
        EXPECT_LT(lastWrite, synced) << name << ": written after its sync";
        EXPECT_LT(synced, reply->began) << name << ": synced after the reply";
        lastFileSync = std::max(lastFileSync, synced);
    }
    // The drop directory may be opened more than once (the free-name search
    // keeps it open): an fsync counts when its descriptor was last opened
    // for the directory's path.
    std::map<std::string, std::string> opened; // descriptor: path
    std::vector<const Call*> dirSyncs;
    for (const auto& c : calls) {
        if (c.name == "openat") {
            const auto quote = c.args.find('"');
            if (quote != std::string::npos)
                opened[c.result] = c.args.substr(quote + 1, c.args.find('"', quote + 1) - quote - 1);
        } else if (c.name == "fsync" && c.began > lastFileSync) {
            const std::string fd = c.args.substr(0, c.args.find(','));
            if (opened[fd] == s.drop()) dirSyncs.push_back(&c);
        }
    }
    ASSERT_EQ(dirSyncs.size(), 1u) << "one directory sync per request, after the files'";
    EXPECT_EQ(dirSyncs[0]->result, "0");
    EXPECT_LT(dirSyncs[0]->returned, reply->began);
}

// A sync that fails is a store that failed: 500 with the failed sync's text,
// and "saved" is logged only for what is on disk.
TEST(UploadDurable, FailedSyncs) {
    if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
    struct Case {
        std::string failing; // the path whose syncs fail, relative to the drop directory ("" the directory)
        std::vector<std::string> logged, notLogged;
    };
    const Case cases[] = {
        {"bad.bin", {"saved good.txt"}, {"saved bad.bin", "saved after.txt"}},
        {"", {}, {"saved"}},
    };
    for (const auto& c : cases) {
        auto path = [&](const std::string& drop) { return c.failing.empty() ? drop : drop + "/" + c.failing; };
        Traced s([&](const std::string& drop) {
            return std::vector<std::string>{"-P", path(drop), "-e", "trace=fdatasync,fsync", "-e",
                                            "inject=fdatasync,fsync:error=EIO"};
        });
        const std::string failing = path(s.drop());
        auto r = upload(s.port(), fileForm(kBoundary, {{"good.txt", "g"}, {"bad.bin", "b"}, {"after.txt", "a"}}));
        EXPECT_EQ(r.status, 500) << failing;
        EXPECT_EQ(r.body, "sync " + failing + ": input/output error\n");
        const std::string log = s.log();
        for (const auto& l : c.logged) EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
        for (const auto& l : c.notLogged) EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
    }
}

} // namespace
