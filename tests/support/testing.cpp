/*
 * Runs the real server binary as a child process and talks to it over loopback sockets. A
 * TestServer picks a port, starts a ServerProcess with a temporary home and waits for it to accept
 * connections; request then builds the bytes, rawExchange carries them and parseResponses reads
 * the answer. Whether the child has been reaped is shared by running, waitExit and stop, so that
 * its pid is not used after the kernel may have given it away. The remaining helpers run shell
 * commands, spread callbacks over event loops and read a process's state from /proc.
 */
#include "support/testing.hpp"

#include "support/send_all.hpp"
#include "web/net/eventloop.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace testing_support {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the name it chose over the X's, so the
    // template must be a writable string; the directory gets mode 0700.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brimlet-test-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::~TempDir() {
    // A destructor must not throw, so the file system calls here report into ec, and what cannot
    // be removed stays behind.
    std::error_code ec;
    // Make everything removable again, whatever a test did to the modes.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The mode is changed before the iterator moves on, so that it can enter the directory.
        // Symlinks are left out because permissions would follow them and change a directory
        // outside this one.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    std::error_code ec;
    // Looks at the name itself, not at what a link points to: a dangling symlink exists. A path
    // that cannot be examined counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(every);
    }
}

int freePort() {
    // The socket stays bound, never listening, until the test program ends
    // (SO_REUSEADDR on both sides lets the server listen beside it): closed,
    // the port would be free for the next program on this machine that asks
    // for one, a test beside this one or its server, and be taken before
    // the server that is given it binds it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0 here, so bind lets the kernel choose a free one and getsockname reads back
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> emulator() {
#ifdef BRIMLET_EMULATOR
    // The kernel starts the binary itself when an enabled binfmt_misc entry
    // for the emulator names its architecture.
    static const bool kernelRunsIt = readFile(BRIMLET_BINFMT_ENTRY).starts_with("enabled\n");
    if (!kernelRunsIt) return {BRIMLET_EMULATOR};
#endif
    return {};
}

int emulatorThreads() {
#ifdef BRIMLET_EMULATOR
    return 1;
#else
    return 0;
#endif
}

std::vector<std::string> binaryCommand() {
    std::vector<std::string> command = emulator();
    command.push_back(BRIMLET_BINARY);
    return command;
}

namespace {

// The reading end for the child's standard output and the end it writes.
std::pair<int, int> openStdout(Stdout out) {
    if (out == Stdout::pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        return {fds[0], fds[1]};
    }
    // O_NOCTTY keeps the terminal from becoming the test program's controlling terminal, and
    // O_CLOEXEC keeps both ends out of other programs started meanwhile.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error("no pseudo-terminal");
    // A new pseudo-terminal reports a size of 0 × 0; this gives a program that asks an ordinary 80
    // columns by 24 rows.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(slave, TIOCSWINSZ, &size);
    return {master, slave};
}

} // namespace

ServerProcess::ServerProcess(Env env, std::optional<int> waitPort, std::string workDir,
                             std::vector<std::string> launcher, Stdout out) {
    // This PATH serves lookups made by the child itself. execvpe finds argv[0] through the PATH of
    // the test program.
    if (!env.count("PATH")) env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    logPath_ = logDir_ / "stderr.log";
    // envp and argv point into strings and command, so each vector is complete before the first
    // pointer into it is taken and stays unchanged until the exec.
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The launcher comes first, then the emulator, then the binary, so that the launcher runs
    // outside the emulator: prlimit --nofile=8 -- emulator binary.
    std::vector<std::string> command = launcher;
    for (auto& a : emulator()) command.push_back(a);
    command.push_back(launcher.empty() ? std::string(BRIMLET_BINARY) : serverBinaryForAnyUser());
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    int outWrite = -1;
    if (out != Stdout::null) std::tie(outFd_, outWrite) = openStdout(out);
    // Arguments and environment are ready by now, which leaves the child little but system calls:
    // a lock that another thread holds at the fork would stay locked in the child for ever.
    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        // Copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 outlive the exec while
        // the ends from openStdout close there.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(outWrite >= 0 ? outWrite : null, 1);
        // _exit skips the exit handlers and stream buffers that the fork copied from the test
        // program. waitExit shows 126 when the directory could not be entered and 127 when nothing
        // could be executed.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // While the parent held the writing end too, output would never see the stream end after the
    // child's exit.
    if (outWrite >= 0) ::close(outWrite);
    if (waitPort) {
        waitUntil(
            [&] {
                // A server that ends at once, over a bad setting for example, cuts the wait short.
                // The constructor reports neither this nor a time-out; running and log tell the
                // caller.
                if (!running()) return true;
                int fd = connectLoopback(*waitPort);
                if (fd < 0) return false;
                ::close(fd);
                return true;
            },
            std::chrono::seconds(20));
    }
}

ServerProcess::~ServerProcess() {
    // Members, logDir_ among them, are destroyed after this body, so the server is stopped before
    // its log's directory is removed.
    stop();
    if (outFd_ >= 0) ::close(outFd_);
}

bool ServerProcess::running() {
    if (reaped_) return false;
    // Asking also reaps: the status is kept for waitExit, and reaped_ prevents a second waitpid on
    // a pid that may by then belong to another process.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) reaped_ = true;
    return !reaped_;
}

std::string ServerProcess::log() const { return readFile(logPath_); }

std::string ServerProcess::output(std::string_view until, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // find would find an empty `until` at once, so it is tested apart and means reading to the
    // end. out_ keeps what earlier calls read: text that has already come matches without waiting,
    // and the result is the whole output so far.
    while (outFd_ >= 0 && (until.empty() || out_.find(until) == std::string::npos)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative time-out would make poll wait without limit.
        if (left.count() <= 0) break;
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(outFd_, buf, sizeof buf);
        if (n <= 0) break; // the end of a pipe; EIO once a terminal has no writer left
        out_.append(buf, std::size_t(n));
    }
    return out_;
}

int ServerProcess::waitExit(std::chrono::milliseconds timeout) {
    waitUntil([this] { return !running(); }, timeout, std::chrono::milliseconds(5));
    if (!reaped_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ServerProcess::stop() {
    // A pid of -1 must not reach kill, where it stands for every process that the caller may
    // signal.
    if (pid_ <= 0 || !running()) return;
    ::kill(pid_, SIGTERM);
    // waitExit gives -1 for a time-out and also for a death by SIGTERM; running tells the two
    // apart, so SIGKILL goes only to a process that is still there.
    if (waitExit(std::chrono::seconds(5)) == -1 && running()) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(5));
    }
}

std::vector<std::string> asUser(uid_t id) {
    const std::string n = std::to_string(id);
    // The closing "--" ends setpriv's own options, so that those of the command appended after it
    // are left to that command.
    return {"setpriv", "--reuid=" + n, "--regid=" + n, "--clear-groups", "--"};
}

std::string whyNotAsUser() {
    if (::geteuid() != 0) return "only root can run the server as another user";
    if (run("command -v setpriv >/dev/null").status != 0) return "setpriv (util-linux) is not installed";
    return {};
}

const std::string& serverBinaryForAnyUser() {
    static const TempDir dir; // removed when the test program ends
    // Made once, on the first call, and after dir, which it uses. The directory comes from mkdtemp
    // with mode 0700, so it needs 0755 as much as the copy does: without search permission on it
    // another user could not reach the binary.
    static const std::string path = [] {
        const std::string copy = dir / "brimlet";
        std::error_code ec;
        fs::copy_file(BRIMLET_BINARY, copy, fs::copy_options::overwrite_existing, ec);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

// dropDir_ is only a path here; the directory is not created. The initialisers run in the order of
// declaration, so home_ exists before dropDir_ is built from it.
TestServer::TestServer(ServerProcess::Env extra) : dropDir_(home_ / "drops"), port_(freePort()) {
    ServerProcess::Env env{{"HOME", home_.path()}, {"DROP_DIR", dropDir_}, {"HOST", "127.0.0.1"},
                           {"PORT", std::to_string(port_)}};
    // An entry in extra replaces the default of the same name. The wait, port() and url() keep to
    // port_, so a different PORT must not be passed here.
    for (auto& [k, v] : extra) env[k] = v;
    // proc_ is the last member and so the first destroyed: the server ends before its home
    // directory is removed.
    proc_ = std::make_unique<ServerProcess>(env, port_);
}

std::string TestServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // A string_view need not end in a NUL, so the comparison is given a length; equal sizes are
    // required first, or "Content" would match "Content-Length".
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

std::string rawExchange(int port, std::string_view bytes, bool halfClose) {
    int fd = connectLoopback(port);
    // An empty result thus means no connection as well as a server that closed without an answer.
    if (fd < 0) return {};
    // A server may answer and close before it has read all (a head too
    // large, say): what it answered is the result, so a failed send is not.
    (void)sendAll(fd, bytes);
    if (halfClose) ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[65536];
    // There is no time-out: the loop lasts until the server closes or resets the connection, which
    // is why request asks for "Connection: close".
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

std::vector<HttpResponse> parseResponses(std::string_view raw, bool headOnly) {
    std::vector<HttpResponse> out;
    while (!raw.empty()) {
        // A parser reads a single message, so each response gets a new one, and `used` tells where
        // the next begins.
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(std::numeric_limits<std::uint64_t>::max());
        // An answer to HEAD may announce a Content-Length without sending a body; unless told to
        // skip it, the parser would take the bytes that follow for that body.
        p.skip(headOnly);
        p.eager(true);
        boost::system::error_code ec;
        std::size_t used = 0;
        while (!p.is_done()) {
            std::size_t n = p.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
            used += n;
            // All bytes are used and the parser still wants more, so it is told that the stream
            // has ended.
            if (ec == bhttp::error::need_more && used >= raw.size()) {
                p.put_eof(ec);
                break;
            }
            if (ec && ec != bhttp::error::need_more) break;
            // Without progress the next round would see the same bytes again and the loop would
            // never end.
            if (n == 0 && !p.is_done()) break;
        }
        if (!p.is_header_done()) break;
        HttpResponse r;
        r.status = int(p.get().result_int());
        r.reason = std::string(p.get().reason());
        for (const auto& f : p.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = p.get().body();
        out.push_back(std::move(r));
        raw.remove_prefix(used);
        // A response with a complete head but a body cut short is still returned, with what came
        // of the body. Its end is unknown, so nothing after it can be parsed.
        if (!p.is_done()) break;
    }
    return out;
}

HttpResponse request(int port, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
    for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
    // Computed from the body, so a caller that passes a body must not put a Content-Length among
    // the headers too.
    if (!body.empty()) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("\r\n").append(body);
    auto rs = parseResponses(rawExchange(port, req, false), method == "HEAD");
    // Status 0 stands for no answer, or none whose head could be parsed.
    return rs.empty() ? HttpResponse{} : rs.front();
}

void runOnTasks(int n, const std::function<void(int)>& fn) {
    static const std::vector<web::EventLoop*> loops = [] {
        std::vector<web::EventLoop*> made;
        for (int i = 0; i < 2; ++i) {
            auto loop = web::EventLoop::create();
            if (!loop) throw std::runtime_error(loop.error());
            made.push_back(loop->release()); // runs until the process ends
            std::thread([l = made.back()] { l->run(); }).detach();
        }
        return made;
    }();
    std::mutex lock;
    std::condition_variable ended;
    // Guarded by lock once tasks run. For n = 0 it is 0 from the start and the wait below returns
    // at once.
    int left = n;
    std::vector<int> peers;
    for (int i = 0; i < n; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        // The peer ends stay open until all tasks have ended; closed earlier, they would show as a
        // hang-up on the tasks' ends.
        peers.push_back(fds[1]);
        // Tasks take the loops in turn: with two loops, 0, 2 and 4 go to the first, 1 and 3 to the
        // second. They use this function's locals by reference, which holds because it does not
        // return before left is 0.
        loops[std::size_t(i) % loops.size()]->start(fds[0], "task", [&, i, fd = fds[0]] {
            fn(i);
            ::close(fd);
            // The notification is sent with the lock held: the waiter cannot return and destroy
            // `ended` before notify_one is done.
            std::lock_guard g(lock);
            if (--left == 0) ended.notify_one();
        });
    }
    std::unique_lock g(lock);
    ended.wait(g, [&] { return left == 0; });
    for (int fd : peers) ::close(fd);
}

CommandResult run(const std::string& command) {
    CommandResult r;
    // Only standard output is captured; standard error goes where the test program's goes. The
    // status stays -1 when popen fails and is -1 when a signal ended the shell.
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string shellQuote(std::string_view s) {
    // Inside single quotes the shell takes every character as it is except the quote, so that one
    // is written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'. An
    // empty string becomes '', still a word.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::size_t fdCount(pid_t pid) {
    std::error_code ec;
    // Stays 0 when the directory cannot be opened, as for a process that is gone. Asked about the
    // calling process, the count includes the descriptor that reads the directory.
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

bool waitForFreeNameRead(pid_t pid, std::chrono::milliseconds limit) {
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid);
    auto watched = [&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code linkEc;
            if (fs::read_symlink(it->path(), linkEc).native() == "anon_inode:inotify") return true;
        }
        return false;
    };
    // The scheduling policy is the 41st field of a thread's stat, the 39th
    // after the name in parentheses.
    auto idleThread = [&] {
        std::error_code ec;
        for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::ifstream f(it->path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // A thread's name may hold blanks and parentheses itself, so fields are counted from
            // the last one. A thread that ended since the listing leaves no text and is passed
            // over.
            const auto name = stat.rfind(')');
            if (name == std::string::npos) continue;
            std::istringstream fields(stat.substr(name + 1));
            std::string field;
            // The first field read here is the 3rd of the line, so the 39th read is the 41st. With
            // fewer fields the stream fails and the thread does not count.
            for (int i = 0; i < 39 && fields >> field; ++i) {}
            if (fields && std::atoi(field.c_str()) == SCHED_IDLE) return true;
        }
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    // The watch is looked for first. In the opposite order, the thread could start and set the
    // watch between the two checks, and the wait would end while it still reads.
    while (!(watched() && !idleThread())) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

long statusValue(pid_t pid, const std::string& key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // The key must open the line and be followed by a colon. stol skips the blanks before the
    // number and stops at the unit: "VmRSS:   5124 kB" gives 5124.
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

std::string shellWords(const std::vector<std::string>& words) {
    std::string out;
    // A quoted word is never empty, so an empty `out` means the first word even when that word is
    // "": {"echo", "a b"} becomes 'echo' 'a b'.
    for (const auto& w : words) out += (out.empty() ? "" : " ") + shellQuote(w);
    return out;
}

} // namespace testing_support
