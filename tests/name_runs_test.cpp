// The runs of numbers a name has taken: what each change does to them,
// the lookups over them, and their bounds.
#include "name_runs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Runs = std::vector<NameRuns::Run>;

// A change: 't' taken(a), 'n' notTaken(a), 'a' append(a, b), 'l' setLimit(a).
struct Op {
    char op;
    std::uint64_t a, b = 0;
};

void apply(NameRuns& r, const std::vector<Op>& ops) {
    for (const Op& o : ops) {
        switch (o.op) {
        case 't': r.taken(o.a); break;
        case 'n': r.notTaken(o.a); break;
        case 'a': r.append(o.a, o.b); break;
        case 'l': r.setLimit(o.a); break;
        }
    }
}

constexpr std::uint64_t kOpen = 1000; // a limit that bounds none of the cases

TEST(NameRuns, Changes) {
    struct Case {
        const char* what;
        std::vector<Op> ops;
        Runs runs;
    };
    const std::vector<Case> cases = {
        {"one number", {{'l', kOpen}, {'t', 5}}, {{5, 6}}},
        {"taken twice", {{'l', kOpen}, {'t', 5}, {'t', 5}}, {{5, 6}}},
        {"adjacent above merges", {{'l', kOpen}, {'t', 5}, {'t', 6}}, {{5, 7}}},
        {"adjacent below merges", {{'l', kOpen}, {'t', 5}, {'t', 4}}, {{4, 6}}},
        {"the gap between two closes", {{'l', kOpen}, {'t', 1}, {'t', 3}, {'t', 2}}, {{1, 4}}},
        {"apart stay apart, in order", {{'l', kOpen}, {'t', 9}, {'t', 1}, {'t', 5}}, {{1, 2}, {5, 6}, {9, 10}}},
        {"inside a run changes nothing", {{'l', kOpen}, {'a', 2, 8}, {'t', 2}, {'t', 5}, {'t', 7}}, {{2, 8}}},
        {"next to a long run", {{'l', kOpen}, {'a', 2, 8}, {'t', 8}, {'t', 1}}, {{1, 9}}},
        {"freed at a run's start", {{'l', kOpen}, {'a', 1, 4}, {'n', 1}}, {{2, 4}}},
        {"freed at a run's end", {{'l', kOpen}, {'a', 1, 4}, {'n', 3}}, {{1, 3}}},
        {"freed inside: the run splits", {{'l', kOpen}, {'a', 1, 4}, {'n', 2}}, {{1, 2}, {3, 4}}},
        {"the split halves merge again", {{'l', kOpen}, {'a', 1, 4}, {'n', 2}, {'t', 2}}, {{1, 4}}},
        {"a run of one goes", {{'l', kOpen}, {'t', 5}, {'t', 9}, {'n', 5}}, {{9, 10}}},
        {"freed where nothing is", {{'l', kOpen}, {'a', 3, 5}, {'n', 2}, {'n', 5}, {'n', 0}, {'n', 99}}, {{3, 5}}},
        {"a read's runs extend the last", {{'l', kOpen}, {'a', 1, 3}, {'a', 3, 5}, {'a', 7, 9}}, {{1, 5}, {7, 9}}},
        {"nothing is taken from the limit on", {{'l', 10}, {'t', 10}, {'t', 11}, {'t', 9}}, {{9, 10}}},
        {"the first limit is 1", {{'t', 0}, {'t', 1}}, {{0, 1}}},
    };
    for (const Case& c : cases) {
        NameRuns r;
        apply(r, c.ops);
        EXPECT_EQ(r.runs(), c.runs) << c.what;
    }
}

TEST(NameRuns, NextSkipsWhatIsKnownTaken) {
    NameRuns r;
    apply(r, {{'l', kOpen}, {'a', 1, 4}, {'a', 6, 7}, {'a', 10, 20}});
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 5}, {6, 7}, {7, 7}, {9, 9}, {10, 20}, {19, 20}, {20, 20}, {500, 500},
    };
    for (auto [from, want] : cases) EXPECT_EQ(r.next(from), want) << "from " << from;
    EXPECT_EQ(NameRuns().next(0), 0u);
}

// Past kMaxRuns the highest runs are forgotten, and with them what lay
// above: the limit comes down to where the forgotten run began, so that a
// search queries those numbers again rather than take them for free.
TEST(NameRuns, TheBoundForgetsTheHighestRuns) {
    const std::uint64_t max = NameRuns::kMaxRuns;
    NameRuns r;
    r.setLimit(10 * max);
    for (std::uint64_t i = 0; i <= max; ++i) r.taken(2 * i + 1); // one run too many
    ASSERT_EQ(r.runs().size(), max);
    EXPECT_EQ(r.runs().back(), NameRuns::Run(2 * max - 1, 2 * max));
    EXPECT_EQ(r.limit(), 2 * max + 1);
    r.taken(2 * max + 2);
    EXPECT_EQ(r.runs().size(), max) << "nothing is taken from the limit on";
    EXPECT_EQ(r.next(2 * max - 1), 2 * max);

    // A taken number between two runs joins them, and a split then fits
    // within the bound: nothing is forgotten.
    r.taken(2);
    EXPECT_EQ(r.runs().size(), max - 1);
    EXPECT_EQ(r.runs().front(), NameRuns::Run(1, 4));
    r.notTaken(2);
    EXPECT_EQ(r.runs().size(), max);
    EXPECT_EQ(r.limit(), 2 * max + 1);

    // A split at the bound forgets the upper half: [b, b + 3) loses b + 1.
    NameRuns s;
    s.setLimit(10 * max);
    for (std::uint64_t i = 0; i < max - 1; ++i) s.taken(4 * i + 100);
    const std::uint64_t b = 4 * max + 200;
    s.append(b, b + 3);
    ASSERT_EQ(s.runs().size(), max);
    s.notTaken(b + 1);
    EXPECT_EQ(s.runs().size(), max);
    EXPECT_EQ(s.runs().back(), NameRuns::Run(b, b + 1));
    EXPECT_EQ(s.limit(), b + 2);
    EXPECT_EQ(s.next(b), b + 1);
    EXPECT_EQ(s.next(b + 2), b + 2) << "no longer known taken";
}

} // namespace
