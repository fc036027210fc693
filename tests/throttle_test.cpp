// Failures counted per address on a clock of the test's own: the first ten
// in a minute are answered at once, then one a second; a pause lets an
// address start afresh; the table forgets the address that failed least
// recently.
#include "throttle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = web::FailureThrottle::Clock;

TEST(FailureThrottle, TenFreeThenOneASecond) {
    web::FailureThrottle t;
    const Clock::time_point t0{};
    for (int i = 0; i < 10; ++i) {
        auto v = t.failed("a", t0 + i * 1ms);
        EXPECT_EQ(v.delay, 0ms) << i;
        EXPECT_FALSE(v.announce) << i;
    }
    // Eleven to thirteen all at once, as from many connections: one a
    // second after the tenth.
    auto eleventh = t.failed("a", t0 + 10ms);
    EXPECT_EQ(eleventh.delay, 999ms);
    EXPECT_TRUE(eleventh.announce);
    EXPECT_EQ(t.failed("a", t0 + 10ms).delay, 1999ms);
    auto thirteenth = t.failed("a", t0 + 10ms);
    EXPECT_EQ(thirteenth.delay, 2999ms);
    EXPECT_FALSE(thirteenth.announce) << "announced once a minute";
    // Another address is not held up by the first.
    EXPECT_EQ(t.failed("b", t0 + 10ms).delay, 0ms);
    // A client that asks again as soon as it is answered: one answer a
    // second for as long as it goes on, announced again once a minute.
    Clock::time_point now = t0 + 10ms, last = t0 + 10ms + 2999ms;
    int announced = 0;
    for (int i = 0; i < 150; ++i) {
        auto v = t.failed("a", now);
        const Clock::time_point answered = now + v.delay;
        EXPECT_GE(answered - last, 1s) << i;
        last = answered;
        announced += v.announce;
        now = answered;
    }
    EXPECT_EQ(announced, 2) << "after the first: at one and at two minutes";
}

TEST(FailureThrottle, APauseOfAMinuteStartsAfresh) {
    web::FailureThrottle t;
    const Clock::time_point t0{};
    for (int i = 0; i < 11; ++i) t.failed("a", t0);
    // Ten failures spread over more than a minute never slow an address.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(t.failed("a", t0 + 2min + i * 7s).delay, 0ms) << i;
}

TEST(FailureThrottle, TheTableIsBounded) {
    web::FailureThrottle::Options o;
    o.capacity = 3;
    web::FailureThrottle t(o);
    const Clock::time_point t0{};
    for (int i = 0; i < 11; ++i) t.failed("old", t0);
    EXPECT_GT(t.failed("old", t0).delay, 0ms);
    for (const char* a : {"x", "y", "z"}) t.failed(a, t0 + 1s);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.failed("old", t0 + 2s).delay, 0ms) << "forgotten first, as the one that failed least recently";
}

} // namespace
