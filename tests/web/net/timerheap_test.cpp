// The timer heap against a plain sorted list: after any mix of additions and
// removals (of the first, the last, one in the middle), entries come out
// earliest first and each knows its place.
#include "web/net/timerheap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Entry {
    int deadline = 0;
    std::size_t timerSlot = web::kNoTimerSlot;
};

TEST(TimerHeap, MatchesASortedListUnderAdditionsAndRemovals) {
    std::mt19937 rng(15);
    for (int round = 0; round < 200; ++round) {
        std::vector<Entry> entries(1 + rng() % 40);
        web::TimerHeap<Entry> heap;
        std::vector<Entry*> in; // what the heap should hold
        for (auto& e : entries) {
            e.deadline = int(rng() % 10); // many equal deadlines
            heap.add(&e);
            in.push_back(&e);
        }
        // Waits that end early: remove a random third.
        for (std::size_t k = entries.size() / 3; k > 0; --k) {
            Entry* e = in[rng() % in.size()];
            heap.remove(e);
            EXPECT_EQ(e->timerSlot, web::kNoTimerSlot);
            in.erase(std::find(in.begin(), in.end(), e));
        }
        ASSERT_EQ(heap.size(), in.size());
        for (Entry* e : in) ASSERT_NE(e->timerSlot, web::kNoTimerSlot);
        std::vector<int> want;
        for (Entry* e : in) want.push_back(e->deadline);
        std::sort(want.begin(), want.end());
        std::vector<int> got;
        while (!heap.empty()) {
            Entry* e = heap.first();
            got.push_back(e->deadline);
            heap.remove(e);
        }
        EXPECT_EQ(got, want) << "round " << round;
    }
}

} // namespace
