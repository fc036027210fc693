// Shared directory reads: a reader only ever gets a read made after it
// asked, so it sees every entry that existed then; readers at once share.
#include "web/serve/dirreads.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

bool holds(const web::DirListing& dir, const std::string& name) {
    std::size_t lo = 0, hi = dir.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (dir.name(mid) < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < dir.size() && dir.name(lo) == name;
}

} // namespace

// A read that has ended is not handed to a later reader, even while an
// earlier one still holds it; what it holds does not change.
TEST(SharedDirReads, AReadThatHasEndedIsNotSharedWithLaterReaders) {
    TempDir d;
    writeFile(d / "a", "");
    web::SharedDirReads reads(d.path());
    auto first = reads.read();
    ASSERT_TRUE(first.has_value()) << first.error().text;
    writeFile(d / "b", "");
    auto second = reads.read();
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_NE(first->get(), second->get());
    EXPECT_TRUE(holds(**second, "b"));
    EXPECT_FALSE(holds(**first, "b"));
    EXPECT_EQ((*first)->size(), 1u);

    auto missing = web::SharedDirReads(d / "missing").read();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "open " + (d / "missing") + ": no such file or directory");
    EXPECT_FALSE(missing.error().noThread);
}

// Many readers at once, on threads and on tasks: each makes a file of its
// own, then asks; the read it gets must show that file (and every file made
// before it asked), and readers who asked while a read was in flight share
// the next one.
TEST(SharedDirReads, ConcurrentReadersShareOnlyReadsMadeAfterTheyAsked) {
    constexpr int kReaders = 12, kRounds = 25, kFiles = 20000;
    for (const bool onTasks : {false, true}) {
        SCOPED_TRACE(onTasks ? "on tasks" : "on threads");
        TempDir d;
        for (int i = 0; i < kFiles; ++i) writeFile(d / ("keep-" + std::to_string(i)), "");
        web::SharedDirReads reads(d.path());
        std::mutex lock;
        std::vector<std::shared_ptr<const web::DirListing>> got; // all kept, so no address is used twice
        std::vector<std::string> failures;
        const auto reader = [&](int r) {
            for (int round = 0; round < kRounds; ++round) {
                const std::string mine = "new-" + std::to_string(r) + "-" + std::to_string(round);
                writeFile(d / mine, "");
                auto dir = reads.read();
                std::lock_guard g(lock);
                if (!dir) {
                    failures.push_back(dir.error().text);
                    continue;
                }
                // This reader's files so far, and all the others.
                for (int k = 0; k <= round; ++k)
                    if (!holds(**dir, "new-" + std::to_string(r) + "-" + std::to_string(k))) failures.push_back(mine);
                if ((*dir)->size() < std::size_t(kFiles) + round + 1) failures.push_back("short: " + mine);
                got.push_back(*dir);
            }
        };
        if (onTasks) {
            runOnTasks(kReaders, reader);
        } else {
            std::vector<std::thread> threads;
            for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader, r);
            for (auto& t : threads) t.join();
        }
        EXPECT_TRUE(failures.empty()) << failures.size() << " misses, the first: " << failures.front();
        std::set<const web::DirListing*> distinct;
        for (const auto& g : got) distinct.insert(g.get());
        std::printf("%zu reads for %zu readers' asks\n", distinct.size(), got.size());
        EXPECT_EQ(got.size(), std::size_t(kReaders * kRounds));
        EXPECT_LT(distinct.size(), got.size()) << "readers at once share a read";
    }
}
