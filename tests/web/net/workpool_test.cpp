// The pool takes its clients in turn, and within a client the connection
// that has had the fewest pieces first: one connection's or one client's
// many queued pieces hold up another's first piece by about one piece.
#include "web/net/workpool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A fake piece of work: waits a while and records that it ran.
struct Piece {
    std::mutex* lock;
    std::vector<std::string>* order;
    std::string name;
    std::chrono::milliseconds takes;
};

void runPiece(void* arg) {
    auto* p = static_cast<Piece*>(arg);
    std::this_thread::sleep_for(p->takes);
    std::lock_guard g(*p->lock);
    p->order->push_back(p->name);
}

// Holds the pool's one thread until released, so that the queues fill first.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> entered{false};
    static void run(void* arg) {
        auto* g = static_cast<Gate*>(arg);
        g->entered = true;
        while (!g->open) std::this_thread::sleep_for(1ms);
    }
};

TEST(WorkPool, AnotherQueuesFirstPieceWaitsForAboutOnePiece) {
    struct Case {
        const char* what;
        std::string busyClient, otherClient;
        int busyConnection, otherConnection;
        std::uint64_t busyServed, otherServed; // pieces each connection had run before
    };
    const Case cases[] = {
        {"another client", "10.0.0.1", "10.0.0.2", 1, 2, 0, 0},
        {"another client, after many of its own", "10.0.0.1", "10.0.0.2", 1, 2, 0, 5000},
        {"another connection of the same client", "10.0.0.1", "10.0.0.1", 1, 2, 0, 0},
        {"a new connection beside one that had many", "10.0.0.1", "10.0.0.1", 1, 2, 3000, 0},
    };
    for (const auto& c : cases) {
        std::mutex lock;
        std::vector<std::string> order;
        std::vector<Piece> busy(200, Piece{&lock, &order, "busy", 1ms});
        Piece other{&lock, &order, "other", 1ms};
        {
            web::WorkPool pool(1);
            Gate gate;
            ASSERT_FALSE(pool.submit("gate", &gate, 0, {&Gate::run, &gate}));
            while (!gate.entered) std::this_thread::sleep_for(1ms);
            const int connections[] = {c.busyConnection, c.otherConnection};
            for (auto& p : busy) ASSERT_FALSE(pool.submit(c.busyClient, &connections[0], c.busyServed, {&runPiece, &p}));
            ASSERT_FALSE(pool.submit(c.otherClient, &connections[1], c.otherServed, {&runPiece, &other}));
            gate.open = true;
        } // the pool ends once all has run
        ASSERT_EQ(order.size(), busy.size() + 1) << c.what;
        const auto at = std::find(order.begin(), order.end(), "other") - order.begin();
        EXPECT_LE(at, 1) << c.what << ": waited for " << at << " pieces of the busy queue";
    }
}

TEST(WorkPool, BusyQueuesShareTheThreadsInTurn) {
    // Three connections of one client and one of another, with pieces queued
    // at once: each gets every fourth turn while all have work.
    std::mutex lock;
    std::vector<std::string> order;
    const std::vector<std::pair<std::string, int>> queues = {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1}};
    std::vector<std::vector<Piece>> pieces;
    for (const auto& [client, conn] : queues)
        pieces.push_back(std::vector<Piece>(10, Piece{&lock, &order, client + std::to_string(conn), 0ms}));
    int keys[4] = {1, 2, 3, 4};
    {
        web::WorkPool pool(1);
        Gate gate;
        ASSERT_FALSE(pool.submit("gate", &gate, 0, {&Gate::run, &gate}));
        while (!gate.entered) std::this_thread::sleep_for(1ms);
        for (std::size_t q = 0; q < queues.size(); ++q)
            for (auto& p : pieces[q]) ASSERT_FALSE(pool.submit(queues[q].first, &keys[q], 0, {&runPiece, &p}));
        gate.open = true;
    }
    ASSERT_EQ(order.size(), 40u);
    // The clients alternate while both have work; client a's connections
    // take its turns in turn.
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(order[2 * i + 1], "b1") << i;
        EXPECT_EQ(order[2 * i][0], 'a') << i;
    }
    std::vector<std::string> a;
    for (const auto& o : order)
        if (o[0] == 'a') a.push_back(o);
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], "a" + std::to_string(k % 3 + 1)) << k;
}

TEST(WorkPool, ManyThreadsRunEverythingOnce) {
    std::atomic<int> ran{0};
    auto count = [](void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); };
    {
        web::WorkPool pool(8);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t)
            submitters.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i)
                    EXPECT_FALSE(pool.submit("client" + std::to_string(i % 3), &submitters + (t * 7 + i) % 11, std::uint64_t(i), {count, &ran}));
            });
        for (auto& s : submitters) s.join();
    }
    EXPECT_EQ(ran.load(), 2000);
}

} // namespace
