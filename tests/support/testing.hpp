// Test helpers: temporary directories, waiting for a condition, the real
// server binary as a child process on 127.0.0.1, a raw HTTP client and a
// shell runner. Header-only helpers beside it (send_all.hpp, form.hpp,
// memory.hpp) need neither GoogleTest nor the server binary.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (else /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void writeFile(const std::string& path, std::string_view data);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// Asks the condition every `every` until it holds or `limit` has passed;
// whether it held. It is asked once more after the limit has passed, so
// that a machine that passes the limit while it sleeps still sees it hold.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

// A TCP port on 127.0.0.1 that nothing listens on, kept from every other
// program's choice of a free port until this one ends; a server that binds
// it with SO_REUSEADDR (as brimlet does) can listen on it.
int freePort();
// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

// The emulator (qemu-user) that programs of this build need: set when it
// was built for another architecture that the kernel cannot run by itself
// (no enabled binfmt_misc entry for it), else empty.
std::vector<std::string> emulator();
// The command that runs the server binary: emulator() and the binary.
std::vector<std::string> binaryCommand();
// The threads that qemu-user adds to each program it runs, through
// binfmt_misc or not (its RCU thread): 0 in a build for this machine. For
// tests that limit a process's threads.
int emulatorThreads();

// Where the server's standard output goes: nowhere, into a pipe, or to a
// pseudo-terminal (as when a person starts it in a terminal).
enum class Stdout { null, pipe, terminal };

// The server binary run with exactly the given environment (PATH is added
// when missing), standard error captured to a file.
class ServerProcess {
public:
    using Env = std::map<std::string, std::string>;

    // Starts the binary; when waitPort is set, waits until 127.0.0.1:waitPort
    // accepts connections (or the process ends). A launcher runs the binary
    // through other programs, e.g. {"prlimit", "--nofile=8", "--"} or
    // asUser(65534); what a launcher runs is a copy of the binary that any
    // user can execute (see serverBinaryForAnyUser).
    ServerProcess(Env env, std::optional<int> waitPort, std::string workDir = {},
                  std::vector<std::string> launcher = {}, Stdout out = Stdout::null);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // What the process wrote to standard error so far.
    std::string log() const;
    // What it wrote to standard output (a pipe or terminal), read until that
    // holds `until`, the output ends or the time-out passes. A terminal
    // writes "\r\n" for each newline.
    std::string output(std::string_view until, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end; its exit status, or -1 on time-out or a signal.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends the process (by its pid) and waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string logPath_;
    TempDir logDir_;
    int outFd_ = -1; // the pipe's or the terminal's reading end
    std::string out_;
};

// A launcher (for ServerProcess, or in front of further programs such as
// prlimit) that runs what follows as the user and group id, without
// supplementary groups. Only root can use it.
std::vector<std::string> asUser(uid_t id);
// Why asUser cannot work here (for a skip), or "" when it can.
std::string whyNotAsUser();

// A copy of the server binary that every user can execute, made once per
// test program in a directory of its own (a TempDir): the build tree may sit
// where other users cannot pass, root's home (mode 0700) for one, and a
// process that has dropped its privileges cannot execute a binary there.
const std::string& serverBinaryForAnyUser();

// A server for handler tests: HOME and DROP_DIR in a temporary directory,
// HOST=127.0.0.1, a free port, and the given extra environment.
class TestServer {
public:
    explicit TestServer(ServerProcess::Env extra = {});
    int port() const { return port_; }
    const std::string& home() const { return home_.path(); }
    const std::string& dropDir() const { return dropDir_; }
    ServerProcess& process() { return *proc_; }
    std::string url(std::string_view target = "/") const;

private:
    TempDir home_;
    std::string dropDir_;
    int port_;
    std::unique_ptr<ServerProcess> proc_;
};

struct HttpResponse {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of the header (any letter case), if present.
    std::optional<std::string> header(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends the bytes, shuts down the sending side
// when halfClose is set, and reads until the server closes.
std::string rawExchange(int port, std::string_view bytes, bool halfClose = true);
// Parses consecutive responses out of raw bytes; headOnly when they answer HEAD.
std::vector<HttpResponse> parseResponses(std::string_view raw, bool headOnly = false);
// One request with "Connection: close" and a Content-Length when there is a body.
HttpResponse request(int port, std::string_view method, std::string_view target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string_view body = {});

struct CommandResult {
    int status = -1; // exit status
    std::string out; // standard output
};
// Runs fn(0) ... fn(n - 1) at once, each on a task of its own, on event
// loops of the test process (started at first use), and returns when all
// have ended.
void runOnTasks(int n, const std::function<void(int)>& fn);

// Runs a shell command, standard output captured.
CommandResult run(const std::string& command);
// Single-quotes a string for the shell.
std::string shellQuote(std::string_view s);
// Each word single-quoted, joined by blanks: a command line for the shell.
std::string shellWords(const std::vector<std::string>& words);

// How many descriptors a process holds now.
std::size_t fdCount(pid_t pid);
// Waits until the server process has made the read of its drop directory
// that the free-name search makes at start, at most `limit`: the read runs
// on a pool thread at idle priority (SCHED_IDLE), which on a busy machine
// may come well after the first requests, holds a descriptor of its own
// while it reads, and leaves a watch of the directory (a descriptor of it
// and an inotify instance) that the server keeps. Done when the watch is
// there and no thread of the server is at idle priority; false when that
// did not come (a file system whose changes the kernel does not see is
// never watched). A count of the server's descriptors to compare later
// ones against is taken after this.
bool waitForFreeNameRead(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));
// A line of /proc/PID/status as a number ("VmRSS" and "VmHWM" in kB,
// "Threads"); -1 when it is not there.
long statusValue(pid_t pid, const std::string& key);

} // namespace testing_support
