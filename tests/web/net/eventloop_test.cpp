// Tasks of one loop over socket pairs: a task that waits never holds up the
// others, time-outs end waits, and work handed to another thread comes back.
#include "web/net/eventloop.hpp"

#include "support/testing.hpp"
#include "web/net/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing_support::waitUntil;

struct Pair {
    int task = -1; // the loop's end, non-blocking; the task closes it
    int peer = -1; // the test's end
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        task = fds[0];
        peer = fds[1];
        ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) & ~O_NONBLOCK);
    }
    ~Pair() { ::close(peer); }
};

// Reads one byte, waiting on the loop as the server's reads do.
int readByte(int fd, int timeoutMs = -1) {
    for (;;) {
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 1) return static_cast<unsigned char>(c);
        if (n == 0) return -1;
        if (errno != EAGAIN) return -2;
        if (!web::waitReady(fd, POLLIN, timeoutMs)) return -3;
    }
}

// Echoes bytes until the peer closes.
void echo(int fd) {
    for (int c; (c = readByte(fd)) >= 0;) {
        char b = char(c);
        ::send(fd, &b, 1, MSG_NOSIGNAL);
    }
    ::close(fd);
}

char await(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return 0;
    char c = 0;
    return ::recv(fd, &c, 1, 0) == 1 ? c : 0;
}

class EventLoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto made = web::EventLoop::create();
        ASSERT_TRUE(made.has_value()) << made.error();
        loop = made->release(); // runs until the process ends
        std::thread([] { loop->run(); }).detach();
    }
    static web::EventLoop* loop;
};
web::EventLoop* EventLoopTest::loop = nullptr;

TEST_F(EventLoopTest, TasksWaitingForTheirSocketsDoNotHoldUpTheOthers) {
    Pair idle, first, second;
    loop->start(idle.task, "idle", [fd = idle.task] { echo(fd); });
    loop->start(first.task, "first", [fd = first.task] { echo(fd); });
    loop->start(second.task, "second", [fd = second.task] { echo(fd); });
    // Turns between the two, with the idle one waiting all along.
    for (char c : std::string("abcdef")) {
        Pair& p = c % 2 ? first : second;
        ASSERT_EQ(::send(p.peer, &c, 1, 0), 1);
        EXPECT_EQ(await(p.peer), c);
    }
    ::shutdown(first.peer, SHUT_WR);
    EXPECT_EQ(await(first.peer), 0) << "the task closes its end when its peer has";
    ASSERT_EQ(::send(idle.peer, "z", 1, 0), 1);
    EXPECT_EQ(await(idle.peer), 'z');
}

TEST_F(EventLoopTest, AWaitWithATimeOutEndsWhileAnotherTaskRuns) {
    Pair slow, busy;
    std::atomic<int> got{0};
    std::atomic<bool> ended{false};
    auto start = std::chrono::steady_clock::now();
    std::atomic<long long> tookMs{0};
    loop->start(slow.task, "slow", [&, fd = slow.task] {
        got = readByte(fd, 200);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ::close(fd);
        ended = true;
    });
    loop->start(busy.task, "busy", [fd = busy.task] { echo(fd); });
    ASSERT_EQ(::send(busy.peer, "x", 1, 0), 1);
    EXPECT_EQ(await(busy.peer), 'x');
    ASSERT_TRUE(waitUntil([&] { return bool(ended); }, 2s, 20ms));
    EXPECT_EQ(got, -3);
    EXPECT_GE(tookMs, 190);
    EXPECT_LT(tookMs, 1500);
}

// A sleeping task holds up no other, and its socket's events do not wake it.
TEST_F(EventLoopTest, ASleepingTaskWaitsOnlyForItsTimer) {
    Pair sleeper, busy;
    std::atomic<bool> woke{false};
    std::atomic<long long> tookMs{0};
    loop->start(sleeper.task, "sleeper", [&, fd = sleeper.task] {
        auto start = std::chrono::steady_clock::now();
        web::sleepFor(300ms);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        woke = true;
        ::send(fd, "w", 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    loop->start(busy.task, "busy", [fd = busy.task] { echo(fd); });
    ASSERT_EQ(::send(sleeper.peer, "x", 1, 0), 1); // no wake-up for it
    ASSERT_EQ(::send(busy.peer, "b", 1, 0), 1);
    EXPECT_EQ(await(busy.peer), 'b');
    EXPECT_FALSE(woke) << "the other task was served while it slept";
    EXPECT_EQ(await(sleeper.peer), 'w');
    EXPECT_GE(tookMs, 290);
}

TEST_F(EventLoopTest, WorkRunElsewhereReturnsToItsTaskWhileTheLoopServesOthers) {
    Pair worker, other;
    std::atomic<bool> release{false}, onOtherThread{false};
    std::atomic<int> ranAfter{0};
    loop->start(worker.task, "worker", [&, fd = worker.task] {
        const pthread_t loopThread = ::pthread_self();
        auto done = web::runBlocking([&] {
            onOtherThread = !::pthread_equal(::pthread_self(), loopThread);
            while (!release) std::this_thread::sleep_for(1ms);
        });
        ranAfter = done.has_value() ? 1 : -1;
        // The socket is watched again once the work is back.
        char c = char(readByte(fd));
        ::send(fd, &c, 1, MSG_NOSIGNAL);
        ::close(fd);
    });
    loop->start(other.task, "other", [fd = other.task] { echo(fd); });
    ASSERT_EQ(::send(other.peer, "o", 1, 0), 1);
    EXPECT_EQ(await(other.peer), 'o') << "the loop serves others while the work runs";
    EXPECT_EQ(ranAfter, 0);
    release = true;
    ASSERT_EQ(::send(worker.peer, "w", 1, 0), 1);
    EXPECT_EQ(await(worker.peer), 'w');
    EXPECT_EQ(ranAfter, 1);
    EXPECT_TRUE(onOtherThread);
}

TEST_F(EventLoopTest, AShortReadBeforeTheEndOfTheStreamStillSeesTheEnd) {
    Pair p, busy;
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    // Reads as the server reads a request head: after a short read it waits
    // for the socket instead of reading again.
    loop->start(p.task, "reader", [&, fd = p.task] {
        std::string got;
        char buf[64];
        for (;;) {
            if (web::socketDrained() && !web::waitReady(fd, POLLIN, 2000)) {
                result = -3;
                break;
            }
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                got.append(buf, std::size_t(n));
                if (std::size_t(n) < sizeof buf) web::markDrained();
                continue;
            }
            if (n == 0) {
                result = int(got.size());
                break;
            }
            if (errno != EAGAIN || !web::waitReady(fd, POLLIN, 2000)) {
                result = -2;
                break;
            }
        }
        ::close(fd);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    // The loop is held up while the bytes and the end of the stream arrive,
    // so that it learns of both at once.
    loop->start(busy.task, "busy", [fd = busy.task] {
        std::this_thread::sleep_for(150ms);
        ::close(fd);
    });
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::send(p.peer, "abc", 3, 0), 3);
    ::shutdown(p.peer, SHUT_WR);
    EXPECT_TRUE(waitUntil([&] { return bool(done); }, 4s, 20ms));
    EXPECT_EQ(result, 3) << "-3: the reader waited for an end it had already been told of";
}

TEST(RunBlocking, OffATaskRunsOnTheCallersThread) {
    const pthread_t self = ::pthread_self();
    bool same = false;
    EXPECT_TRUE(web::runBlocking([&] { same = ::pthread_equal(::pthread_self(), self); }).has_value());
    EXPECT_TRUE(same);
}

} // namespace
