// The HTTP/1.1 server: listens on one TCP address and serves each connection
// as a task of one of its event loops (one loop per CPU), requests of one
// connection one after another. Handlers run on the connection's task: one
// hands the disk work that may block to the pool (web/net/blocking.hpp).
#pragma once

#include "web/http/connection.hpp"
#include "web/http/router.hpp"
#include "web/net/headbudget.hpp"
#include "web/net/listener.hpp"
#include "web/net/stream.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace web {

class Server {
public:
    explicit Server(Handler handler, ConnectionLimits limits = {},
                    std::size_t headBudget = HeadBudget::machineDefault())
        : handler_(std::move(handler)), limits_(limits), budget_(std::make_unique<HeadBudget>(headBudget)) {}
    // Serves connections over streams the maker makes, not the bare socket.
    void setStreamMaker(StreamMaker maker) { makeStream_ = std::move(maker); }
    // Runs fn once serve() has started the loops' threads, before the first
    // connection is accepted: work that must not take a thread from them.
    void setOnServing(std::function<void()> fn) { onServing_ = std::move(fn); }
    // Resolves and binds the address, then listens.
    std::expected<void, std::string> listen(std::string_view address) { return listener_.listen(address); }
    // The port bound (useful when the address asked for port 0).
    unsigned short port() const { return listener_.port(); }
    // Accepts and serves until accepting fails for good; returns its text.
    std::string serve();

    // Serves one already-accepted connection to its end on the calling
    // thread (serve() calls it on the connection's task; public for tests),
    // and closes it.
    void serveConnection(int fd, std::string remoteAddr) const;

private:
    Handler handler_;
    ConnectionLimits limits_;
    std::unique_ptr<HeadBudget> budget_;
    StreamMaker makeStream_;
    std::function<void()> onServing_;
    Listener listener_;
};

} // namespace web
