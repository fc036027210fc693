#include "web/http/server.hpp"

#include "web/base/logger.hpp"

#include <exception>
#include <unistd.h>

namespace web {

namespace {

// What a client is told when descriptors have run out and the reserve made
// room to take it.
constexpr std::string_view kBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";

} // namespace

void Server::serveConnection(int fd, std::string remoteAddr) const {
    try {
        std::unique_ptr<Stream> stream;
        if (makeStream_)
            stream = makeStream_(fd, limits_);
        else
            stream = std::make_unique<SocketStream>(fd, limits_.writeIdle);
        if (stream) web::serveConnection(*stream, handler_, remoteAddr, limits_, *budget_);
    } catch (const std::exception& e) {
        // A library threw (memory ran out, say): this connection ends, the
        // server goes on.
        logLine("http: connection from " + remoteAddr + " ended: " + e.what());
    }
    ::close(fd);
}

std::string Server::serve() {
    return listener_.acceptEach([this](int fd, std::string remote) { serveConnection(fd, std::move(remote)); },
                                onServing_, kBusy);
}

} // namespace web
