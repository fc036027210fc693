// Walking a directory read whole: the entries that are not directories, in
// order, each with the size it has when its batch is looked up.
#include "web/serve/dirwalk.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

void sized(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ::close(fd);
}

std::string nameOf(std::size_t i) {
    char b[16];
    std::snprintf(b, sizeof b, "e%05zu", i);
    return b;
}

} // namespace

// Enough entries for batches of every size and pieces on several threads;
// some are directories, some go after the read, some grow after it: a size
// is the one its entry has when its batch comes, not when the directory was
// read.
TEST(DirWalk, EntriesInOrderWithTheSizesTheyHaveWhenTheirBatchComes) {
    constexpr std::size_t kEntries = 9000;
    TempDir d;
    for (std::size_t i = 0; i < kEntries; ++i) {
        if (i % 7 == 3)
            ASSERT_EQ(::mkdir((d / nameOf(i)).c_str(), 0755), 0);
        else
            sized(d / nameOf(i), off_t(i));
    }
    for (const bool onTask : {false, true}) {
        SCOPED_TRACE(onTask ? "on a task" : "off the tasks");
        auto dir = web::DirListing::read(d.path());
        ASSERT_TRUE(dir.has_value()) << dir.error();
        ASSERT_EQ(dir->size(), kEntries);
        // Entries that change between the read and the first batch, and in
        // a later batch while the first is being written.
        const std::size_t gone = 5000, grownEarly = 1, grownLate = 6000;
        ASSERT_EQ(::unlink((d / nameOf(gone)).c_str()), 0);
        sized(d / nameOf(grownEarly), 1 << 20);
        std::vector<std::pair<std::string, std::int64_t>> got;
        const auto walk = [&](int) {
            web::DirWalk files(*dir);
            while (auto f = files.next()) {
                got.emplace_back(f->name, f->size);
                if (got.size() == 10) sized(d / nameOf(grownLate), 1 << 21);
            }
        };
        if (onTask)
            runOnTasks(1, walk);
        else
            walk(0);
        std::vector<std::pair<std::string, std::int64_t>> want;
        for (std::size_t i = 0; i < kEntries; ++i) {
            if (i % 7 == 3 || i == gone) continue;
            std::int64_t size = i == grownEarly ? 1 << 20 : i == grownLate ? 1 << 21 : std::int64_t(i);
            want.emplace_back(nameOf(i), size);
        }
        EXPECT_EQ(got, want);
        // As it was, for the next round.
        sized(d / nameOf(gone), off_t(gone));
        ASSERT_EQ(::truncate((d / nameOf(grownEarly)).c_str(), off_t(grownEarly)), 0);
        ASSERT_EQ(::truncate((d / nameOf(grownLate)).c_str(), off_t(grownLate)), 0);
    }
}
