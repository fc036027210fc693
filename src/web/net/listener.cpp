#include "web/net/listener.hpp"

#include "web/base/errors.hpp"
#include "web/base/logger.hpp"
#include "web/codec/address.hpp"
#include "web/net/eventloop.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace web {

namespace {

constexpr std::size_t kLoopStack = 1024 * 1024;

std::string addressText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "unknown";
}

} // namespace


namespace {

void* loopThread(void* arg) {
    static_cast<EventLoop*>(arg)->run();
}

// One loop per CPU this process may run on, but the loops' descriptors (two
// each) take no more than an eighth of what the process may open: the rest
// is for connections and files.
std::size_t loopCount() {
    std::size_t n = std::thread::hardware_concurrency();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) n = std::size_t(CPU_COUNT(&set));
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        n = std::min<std::size_t>(n, std::size_t(lim.rlim_cur / 16));
    return std::max<std::size_t>(n, 1);
}

std::string formatDelay(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

// Every descriptor the process may have: a server that faces many clients
// should not stop at a soft limit meant for programs that open a few files.
void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

// A descriptor kept in reserve: when descriptors run out, it makes room to
// take the next client waiting to be accepted and tell it so, one for each
// round of the accept loop's back-off, rather than leave them all hanging
// until something else closes.
class Reserve {
public:
    explicit Reserve(std::string_view answer) : answer_(answer) { open(); }
    ~Reserve() {
        if (fd_ >= 0) ::close(fd_);
    }

    void refuseNext(int listenFd) {
        if (fd_ < 0) return open();
        ::close(fd_);
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
            }
        }
        open();
    }

private:
    void open() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    std::string_view answer_;
    int fd_ = -1;
};

bool temporaryAcceptError(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ETIMEDOUT || err == EAGAIN;
}

// Failures of the new connection that accept hands on: skip it and go on.
bool skippableAcceptError(int err) {
    return err == ECONNABORTED || err == EINTR || err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT ||
           err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH ||
           err == EPERM;
}

} // namespace

std::expected<void, std::string> Listener::listen(std::string_view address) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string prefix = "listen tcp " + std::string(address) + ": ";
    auto hp = splitHostPort(address);
    if (!hp) return std::unexpected(prefix + hp.error());

    // A numeric port must fit in 16 bits; getaddrinfo would take 99999
    // modulo 65536. Anything else must be a service name the system knows.
    const std::string& ptext = hp->port;
    if (!ptext.empty() && (std::isdigit(static_cast<unsigned char>(ptext[0])) || ptext[0] == '-' || ptext[0] == '+')) {
        unsigned value = 0;
        auto [end, err] = std::from_chars(ptext.data(), ptext.data() + ptext.size(), value);
        if (err != std::errc() || end != ptext.data() + ptext.size() || value > 65535)
            return std::unexpected(prefix + "address " + ptext + ": invalid port");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
    // An empty port is port 0, as an empty host is every address.
    const char* port = hp->port.empty() ? "0" : hp->port.c_str();
    if (int rc = ::getaddrinfo(host, port, &hints, &res); rc != 0) {
        std::string why = rc == EAI_SYSTEM ? lowerReason(errno) : gai_strerror(rc);
        if (rc == EAI_SERVICE) return std::unexpected(prefix + "lookup tcp/" + hp->port + ": unknown port");
        return std::unexpected(prefix + "lookup " + (host ? hp->host : std::string("*")) + ": " + why);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    // Without a host, every address: the IPv6 wildcard also takes IPv4
    // connections. With one, its first IPv4 address, else its first.
    const addrinfo* pick = res;
    if (host) {
        for (const addrinfo* ai = res; ai; ai = ai->ai_next)
            if (ai->ai_family == AF_INET) {
                pick = ai;
                break;
            }
    } else {
        for (const addrinfo* ai = res; ai; ai = ai->ai_next)
            if (ai->ai_family == AF_INET6) {
                pick = ai;
                break;
            }
    }
    int fd = ::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol);
    if (fd < 0) return std::unexpected(prefix + "socket: " + lowerReason(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (pick->ai_family == AF_INET6 && !host) {
        int zero = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(prefix + "bind: " + lowerReason(err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(prefix + "listen: " + lowerReason(err));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listenFd_ = fd;
    listenAddr_ = addressText(reinterpret_cast<sockaddr*>(&ss));
    return {};
}

std::string Listener::acceptEach(std::function<void(int fd, std::string remote)> serve,
                                 const std::function<void()>& onServing, std::string_view busyAnswer) {
    using namespace std::chrono_literals;
    raiseDescriptorLimit();
    Reserve reserve(busyAnswer);
    auto served = std::make_shared<const std::function<void(int, std::string)>>(std::move(serve));
    // The loops start first; as many as there are CPUs, fewer when threads
    // run out (at least one).
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kLoopStack);
    std::vector<EventLoop*> loops;
    const std::size_t wanted = loopCount();
    for (std::size_t i = 0; i < wanted; ++i) {
        auto loop = EventLoop::create();
        if (!loop) {
            if (loops.empty()) return "http: " + loop.error();
            break;
        }
        pthread_t tid;
        if (int rc = ::pthread_create(&tid, &attr, loopThread, loop->get()); rc != 0) {
            if (loops.empty()) return "http: cannot start a thread: " + lowerReason(rc);
            break;
        }
        loops.push_back(loop->release()); // runs for as long as the process
    }
    pthread_attr_destroy(&attr);
    if (onServing) onServing();

    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (temporaryAcceptError(err)) {
                delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
                logLine("http: Accept error: accept tcp " + listenAddr_ + ": accept4: " + lowerReason(err) +
                        "; retrying in " + formatDelay(delay));
                if (err == EMFILE || err == ENFILE) reserve.refuseNext(listenFd_);
                std::this_thread::sleep_for(delay);
                continue;
            }
            if (skippableAcceptError(err)) continue;
            return "accept tcp " + listenAddr_ + ": accept4: " + lowerReason(err);
        }
        delay = 0ms;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string remote = addressText(reinterpret_cast<sockaddr*>(&ss));
        EventLoop* loop = loops[next++ % loops.size()];
        loop->start(fd, remote, [fd, remote, served] { (*served)(fd, remote); });
    }
}

} // namespace web
