// The HTTP/1.1 server: listens on one TCP address and serves each connection
// as a task of one of its event loops (one loop per CPU), requests of one
// connection one after another. Handlers run on the connection's task: one
// that may block for long is wrapped with offloaded() (http/blocking.hpp).
#pragma once

#include "http/protocol/router.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace web {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port" the way an address with an optional bracketed IPv6
// literal is split: "[::1]:80" gives "::1" and "80"; "::1:80" is refused.
std::expected<HostPort, std::string> splitHostPort(std::string_view address);

class Server {
public:
    explicit Server(Handler handler) : handler_(std::move(handler)) {}
    // Resolves and binds the address, then listens.
    std::expected<void, std::string> listen(std::string_view address);
    // The port bound (useful when the address asked for port 0).
    unsigned short port() const { return port_; }
    // Accepts and serves until accepting fails for good; returns its text.
    std::string serve();

    // Serves one already-accepted connection to its end on the calling
    // thread (serve() calls it on the connection's task; public for tests).
    void serveConnection(int fd, std::string remoteAddr) const;

private:
    Handler handler_;
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::string listenAddr_;
};

// Listens on the address and serves; returns only with a failure's text.
std::string listenAndServe(std::string_view address, Handler handler);

} // namespace web
