// Accepting: one listening TCP socket, and the event loops (one per CPU the
// process may run on) whose tasks serve what it accepts, connections handed
// to the loops in turn. When descriptors run out, accepting backs off (5 ms,
// doubling up to 1 s, each round logged) and a descriptor kept in reserve
// makes room to take the next client waiting and tell it so.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace web {

class Listener {
public:
    // Resolves and binds the address ("host:port", web/codec/address.hpp),
    // then listens; failures read "listen tcp ADDRESS: ...".
    std::expected<void, std::string> listen(std::string_view address);
    // The port bound (useful when the address asked for port 0).
    unsigned short port() const { return port_; }
    // Starts the loops' threads and runs onServing, then accepts until
    // accepting fails for good, and returns that failure's text. Each
    // connection runs serve(fd, remote) as a task of a loop ("ip:port",
    // an IPv6 address in brackets); a client taken by the reserve is sent
    // busyAnswer and closed.
    std::string acceptEach(std::function<void(int fd, std::string remote)> serve,
                           const std::function<void()>& onServing, std::string_view busyAnswer);

private:
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::string listenAddr_;
};

} // namespace web
