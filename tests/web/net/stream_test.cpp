// The socket stream over real TCP on 127.0.0.1: a limit on what waits unsent
// bounds what a client that reads nothing makes the kernel hold.
#include "web/net/stream.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A connected pair: the server's end non-blocking, the client's with a
// small receive buffer, never read.
struct Pair {
    int server = -1, client = -1;
    Pair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        EXPECT_GE(server, 0);
        ::close(listener);
    }
    ~Pair() {
        ::close(server);
        ::close(client);
    }
};

// How much the stream takes before a write waits past its time limit.
std::size_t takenUntilItWaits(web::SocketStream& s) {
    const std::string piece(64 * 1024, 'x');
    std::size_t taken = 0;
    while (taken < (64u << 20)) {
        iovec v{const_cast<char*>(piece.data()), piece.size()};
        if (s.write(&v, 1, false)) break;
        taken += piece.size();
    }
    return taken;
}

TEST(SocketStream, ALimitOnUnsentBytesBoundsWhatAStalledClientCosts) {
    Pair unlimited, limited, restored;
    web::SocketStream a(unlimited.server, 200ms), b(limited.server, 200ms), c(restored.server, 200ms);
    b.limitUnsent(128 * 1024);
    c.limitUnsent(128 * 1024);
    c.limitUnsent(0);
    const std::size_t byDefault = takenUntilItWaits(a), withLimit = takenUntilItWaits(b), after = takenUntilItWaits(c);
    // The last piece may go past the limit: the kernel takes a write while
    // less than the limit waits.
    EXPECT_LE(withLimit, 128u * 1024 + 2 * 64 * 1024 + 64 * 1024) << "taken: " << withLimit;
    EXPECT_GT(byDefault, 2 * withLimit) << "without a limit the kernel takes more than a little";
    EXPECT_GT(after, 2 * withLimit) << "0 gives the default back";
}

} // namespace
