// Directory syncs shared by the requests that wait at once: each caller
// returns only after a sync that began after it came, callers that come
// together share one, and a failed sync fails every caller that waited on it.
#include "web/serve/filesync.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fake directory sync that takes a while, remembers when each began and
// ended, and fails while `failing` is set.
struct FakeSync {
    std::mutex lock;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> runs;
    std::atomic<int> running{0}, mostAtOnce{0};
    std::atomic<bool> failing{false};
    std::atomic<bool> held{false}; // a sync lasts until this is cleared
    std::expected<void, std::string> operator()() {
        const auto began = Clock::now();
        int now = ++running;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(30ms);
        while (held) std::this_thread::sleep_for(1ms);
        --running;
        std::lock_guard g(lock);
        runs.emplace_back(began, Clock::now());
        if (failing) return std::unexpected(std::string("sync /drop: input/output error"));
        return {};
    }
};

struct Caller {
    Clock::time_point came, returned;
    std::expected<void, std::string> result;
};

// Each of `n` threads calls wait() at about the same time.
std::vector<Caller> callTogether(web::SharedSync& shared, int n) {
    std::vector<Caller> callers(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (auto& c : callers)
        threads.emplace_back([&] {
            c.came = Clock::now();
            c.result = shared.wait();
            c.returned = Clock::now();
        });
    for (auto& t : threads) t.join();
    return callers;
}

TEST(SharedSync, CallersShareSyncsThatBeganAfterThey) {
    // One caller's sync is held while 31 others come; they must all share
    // the one sync after it, whatever the threads' pace (an emulator starts
    // them slowly). A straggler may take one more.
    FakeSync fake;
    fake.held = true;
    web::SharedSync shared([&] { return fake(); });
    std::vector<Caller> callers(32);
    std::atomic<int> coming{0};
    auto call = [&](Caller& c) {
        c.came = Clock::now();
        ++coming;
        c.result = shared.wait();
        c.returned = Clock::now();
    };
    std::vector<std::thread> threads;
    threads.emplace_back(call, std::ref(callers[0]));
    while (fake.running == 0) std::this_thread::sleep_for(1ms);
    for (std::size_t i = 1; i < callers.size(); ++i) threads.emplace_back(call, std::ref(callers[i]));
    while (coming < int(callers.size())) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms); // into wait(), behind the held sync
    fake.held = false;
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.mostAtOnce.load(), 1) << "one sync at a time";
    EXPECT_GE(fake.runs.size(), 2u);
    EXPECT_LE(fake.runs.size(), 3u) << "the callers that came during a sync share the next";
    for (const auto& c : callers) {
        EXPECT_TRUE(c.result.has_value());
        bool covered = false;
        for (const auto& [began, ended] : fake.runs) covered |= began >= c.came && ended <= c.returned;
        EXPECT_TRUE(covered) << "a caller returned without a whole sync that began after it came";
    }
}

TEST(SharedSync, ACallerThatComesDuringASyncWaitsForTheNext) {
    FakeSync fake;
    web::SharedSync shared([&] { return fake(); });
    std::thread first([&] { EXPECT_TRUE(shared.wait().has_value()); });
    while (fake.running == 0) std::this_thread::sleep_for(1ms);
    Caller late;
    late.came = Clock::now();
    late.result = shared.wait();
    late.returned = Clock::now();
    first.join();
    ASSERT_EQ(fake.runs.size(), 2u);
    EXPECT_GE(fake.runs[1].first, late.came);
    EXPECT_LE(fake.runs[1].second, late.returned);
}

TEST(SharedSync, AFailedSyncFailsEveryCallerThatWaitedOnIt) {
    FakeSync fake;
    web::SharedSync shared([&] { return fake(); });
    fake.failing = true;
    for (const auto& c : callTogether(shared, 16)) {
        ASSERT_FALSE(c.result.has_value());
        EXPECT_EQ(c.result.error(), "sync /drop: input/output error");
    }
    // A later sync that works is not held against anyone.
    fake.failing = false;
    for (const auto& c : callTogether(shared, 4)) EXPECT_TRUE(c.result.has_value());
}

TEST(SharedSync, TheDropDirectorysSyncIsSharedAndTellsItsFailure) {
    testing_support::TempDir dir;
    EXPECT_TRUE(web::syncDirectoryShared(dir.path()).has_value());
    const std::string gone = dir.path() + "/gone";
    auto failed = web::syncDirectoryShared(gone);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "sync " + gone + ": no such file or directory");
}

} // namespace
