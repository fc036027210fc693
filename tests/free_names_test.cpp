// Free names in the drop directory, on real directories: uniquePath's worked
// examples and the edge cases of taken names, links, odd names and unusable
// paths; then the remembered search against counting up with one status
// query per candidate, while the directory changes behind the searcher's
// back: removals, renames in and out, new files of every kind, links whose
// targets come and go elsewhere, lost events, the directory replaced.
#include "free_names.hpp"

#include "support/testing.hpp"
#include "web/base/paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

struct PathCase {
    std::string name;
    std::string want; // relative to D, or absolute when it starts with "/"
};

class UniquePath : public ::testing::Test {
protected:
    void SetUp() override {
        d = tmp / "several/parts/D";
        std::filesystem::create_directories(d);
        for (const char* f : {"photo.jpg", "photo (1).jpg", "archive.tar.gz", "README", ".bashrc", "notes."})
            writeFile(d + "/" + f, "x");
    }
    TempDir tmp;
    std::string d;
};

TEST_F(UniquePath, WorkedExamples) {
    const PathCase cases[] = {
        {"new.txt", "new.txt"},
        {"photo.jpg", "photo (2).jpg"},
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"README", "README (1)"},
        {".bashrc", " (1).bashrc"},
        {"notes.", "notes (1)."},
        {".", " (1)."},
        {"..", ". (1)."},
        {"/", " (1)"},
        {"", "unnamed"},
    };
    for (const auto& c : cases) EXPECT_EQ(uniquePath(d, c.name), d + "/" + c.want) << "name \"" << c.name << "\"";
}

TEST_F(UniquePath, TakenNamesAndKindsOfFiles) {
    writeFile(d + "/p.jpg", "x");
    writeFile(d + "/p (2).jpg", "x");
    std::filesystem::create_directory(d + "/sub");
    std::filesystem::create_symlink(d + "/README", d + "/link");
    std::filesystem::create_symlink(d + "/nowhere", d + "/dangling");
    ::mkfifo((d + "/fifo").c_str(), 0644);
    const PathCase cases[] = {
        {"a b (x).txt", "a b (x).txt"},          // free names stay as they are
        {"p.jpg", "p (1).jpg"},                  // the lowest free number
        {"photo (1).jpg", "photo (1) (1).jpg"},  // numbers are not read back
        {"sub", "sub (1)"},                      // a directory takes its name
        {"fifo", "fifo (1)"},
        {"link", "link (1)"},                    // a link to something exists
        {"dangling", "dangling"},                // a link to nothing does not
    };
    for (const auto& c : cases) EXPECT_EQ(uniquePath(d, c.name), d + "/" + c.want) << c.name;
    // The extension never reaches back past a "/".
    writeFile(d + "/x.y", "x");
    std::filesystem::create_directory(d + "/x.y.d");
    writeFile(d + "/x.y.d/z", "x");
    EXPECT_EQ(uniquePath(d, "x.y.d/z"), d + "/x.y.d/z (1)");
}

TEST_F(UniquePath, TheDirectoryIsCleanedWhenJoined) {
    EXPECT_EQ(uniquePath(d + "/", "new.txt"), d + "/new.txt");
    EXPECT_EQ(uniquePath(d + "//./", "README"), d + "/README (1)");
    EXPECT_EQ(uniquePath(d + "/../D", "README"), d + "/README (1)");
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    EXPECT_EQ(uniquePath("several/parts/D", "photo.jpg"), "several/parts/D/photo (2).jpg");
    EXPECT_EQ(uniquePath("", "nothing"), "nothing");
    ASSERT_EQ(::chdir("/"), 0);
}

// A query that fails for another reason than absence ends the search at once.
TEST_F(UniquePath, UnusablePathsEndTheSearchAtOnce) {
    EXPECT_EQ(uniquePath(d + "/missing", "README"), d + "/missing/README");
    EXPECT_EQ(uniquePath(d + "/README", "x"), d + "/README/x");
    const std::string tooLong(300, 'n');
    EXPECT_EQ(uniquePath(d, tooLong), d + "/" + tooLong);
}

std::string numbered(const std::string& name, int i) {
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    return stem + " (" + std::to_string(i) + ")" + ext;
}

// Counting up: the first candidate whose query fails, with the status query
// links followed (what a search answers) or not (what an exclusive create
// can claim).
std::string countedUp(const std::string& dir, const std::string& name, bool followLinks = true) {
    auto there = [&](const std::string& entry) {
        struct stat st;
        const std::string p = dir + "/" + entry;
        return (followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
    };
    if (!there(name)) return name;
    for (int i = 1;; ++i)
        if (!there(numbered(name, i))) return numbered(name, i);
}

void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// The names asked for; each starts with 100 numbered copies.
const std::vector<std::string> kNames = {"snap.jpg", "snap (1).jpg", "README", ".bashrc", "notes."};

class FreeNames : public ::testing::Test {
protected:
    void SetUp() override {
        d = tmp / "D";
        fs::create_directory(d);
        fs::create_directory(elsewhere());
        for (const std::string& name : kNames) {
            touch(at(name));
            for (int i = 1; i <= 100; ++i) touch(at(numbered(name, i)));
        }
    }
    std::string at(const std::string& entry) const { return d + "/" + entry; }
    std::string elsewhere() const { return tmp / "elsewhere"; }
    std::string snap(int i) const { return at(numbered("snap.jpg", i)); }

    // Every name's search against counting up, and an upload of snap.jpg
    // against counting up over the entries there.
    void expectCountingUp(const std::string& step) {
        for (const std::string& name : kNames)
            EXPECT_EQ(web::baseName(freeName(d, name).path), countedUp(d, name)) << name << " after: " << step;
        const std::string want = countedUp(d, "snap.jpg", false);
        auto created = createFree(d, "snap.jpg");
        ASSERT_TRUE(created) << created.error();
        EXPECT_EQ(web::baseName(created->path), want) << "upload after: " << step;
    }

    TempDir tmp;
    std::string d;
};

TEST_F(FreeNames, SameNamesAsCountingUpWhileTheDirectoryChanges) {
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"nothing (the first search)", [] {}},
        {"nothing (remembered)", [] {}},
        {"a copy removed", [&] { fs::remove(snap(7)); }},
        {"two more removed, below and above", [&] { fs::remove(snap(3)), fs::remove(snap(60)); }},
        {"a copy moved out", [&] { fs::rename(snap(10), elsewhere() + "/ten"); }},
        {"moved back in", [&] { fs::rename(elsewhere() + "/ten", snap(10)); }},
        {"moved within the numbers", [&] { fs::rename(snap(20), snap(500)); }},
        {"renamed over another copy", [&] { fs::rename(snap(21), snap(22)); }},
        {"a copy replaced by a zero-padded number", [&] { fs::rename(snap(1), at("snap (01).jpg")); }},
        {"a directory in a copy's place", [&] { fs::remove(snap(1)), fs::create_directory(snap(1)); }},
        {"the directory gone, a FIFO there", [&] { fs::remove(snap(1)), ::mkfifo(snap(1).c_str(), 0644); }},
        {"a dangling link in a hole", [&] {
             fs::remove(snap(30)), fs::remove(snap(31));
             fs::create_symlink(elsewhere() + "/target", snap(30));
         }},
        {"the link's target appears elsewhere", [&] { touch(elsewhere() + "/target"); }},
        {"the link's target goes again", [&] { fs::remove(elsewhere() + "/target"); }},
        {"a copy replaced by a hard link from elsewhere",
         [&] { touch(elsewhere() + "/h"), fs::remove(snap(32)), fs::create_hard_link(elsewhere() + "/h", snap(32)); }},
        {"the name itself removed", [&] { fs::remove(at("snap.jpg")); }},
        {"many removed at once", [&] { for (int i = 40; i < 50; ++i) fs::remove(snap(i)); }},
        {"one back among them", [&] { touch(snap(45)); }},
        {"names of the other name's copies", [&] { fs::remove(at("snap (1) (3).jpg")), touch(at("snap (1) (3).jpg.bak")); }},
        {"copies of .bashrc and notes. removed", [&] { fs::remove(at(" (5).bashrc")), fs::remove(at("notes (9).")); }},
        {"the directory moved away and another put in its path",
         [&] {
             fs::rename(d, tmp / "D.old");
             fs::create_directory(d);
             for (int i = 0; i <= 80; ++i) touch(i == 0 ? at("snap.jpg") : snap(i));
             fs::remove(snap(40)), fs::create_symlink(elsewhere() + "/nowhere", snap(40));
         }},
        {"removed and made anew", [&] {
             fs::remove_all(d);
             fs::create_directory(d);
             for (int i = 0; i <= 90; ++i) touch(i == 0 ? at("README") : at(numbered("README", i)));
             fs::remove(at("README (33)"));
         }},
    };
    for (const Step& s : steps) {
        s.change();
        expectCountingUp(s.what);
    }
}

// The read made ahead at start: the first searches of names with many copies
// read the directory no more, and what changed after the read is seen.
TEST_F(FreeNames, AReadAheadSparesTheFirstSearchesTheirRead) {
    prefetchFreeNames(d);
    const auto reads = freeNameDirectoryReads();
    fs::remove(snap(7));
    touch(at(numbered("README", 101)));
    fs::remove(at(numbered(".bashrc", 1)));
    fs::create_symlink(elsewhere() + "/nowhere", at(numbered(".bashrc", 1)));
    expectCountingUp("the read ahead");
    EXPECT_EQ(freeNameDirectoryReads(), reads) << "a first search read the directory again";
    // A name it did not see is searched as before.
    for (int i = 0; i <= 40; ++i) touch(i == 0 ? at("late.txt") : at(numbered("late.txt", i)));
    EXPECT_EQ(web::baseName(freeName(d, "late.txt").path), "late (41).txt");
    expectCountingUp("a name made after the read ahead");
}

// The directory reached through a link that is then pointed elsewhere: the
// same path, another directory, and no event in the one watched.
TEST_F(FreeNames, ThePathNamesAnotherDirectoryNow) {
    const std::string e = tmp / "E", via = tmp / "via";
    fs::create_directory(e);
    for (int i = 0; i <= 60; ++i) touch(e + "/" + (i == 0 ? std::string("snap.jpg") : numbered("snap.jpg", i)));
    fs::remove(e + "/snap (7).jpg");
    fs::create_directory_symlink(d, via);
    EXPECT_EQ(web::baseName(freeName(via, "snap.jpg").path), countedUp(d, "snap.jpg"));
    fs::remove(via);
    fs::create_directory_symlink(e, via);
    EXPECT_EQ(web::baseName(freeName(via, "snap.jpg").path), "snap (7).jpg");
}

// More changes than the kernel queues between two searches: the events lost,
// among them a removal's, all remembered is dropped.
TEST_F(FreeNames, LostEventsForgetEverything) {
    expectCountingUp("the first search");
    int queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    for (int i = 0; i <= queued; ++i) touch(at("other " + std::to_string(i)));
    fs::remove(snap(5));
    expectCountingUp("the queue overflowed, then a copy removed");
}

// More holes than are remembered: the highest runs are forgotten and read
// again when the search reaches them.
TEST_F(FreeNames, ManyHoles) {
    const std::string name = "many.txt";
    touch(at(name));
    for (int i = 1; i <= 2201; i += 2) touch(at(numbered(name, i)));
    auto expectSame = [&](const char* what) {
        EXPECT_EQ(web::baseName(freeName(d, name).path), countedUp(d, name)) << what;
    };
    expectSame("every other number taken");
    for (int i = 2; i <= 2000; i += 2) touch(at(numbered(name, i)));
    expectSame("the lower holes filled");
    for (int i = 2002; i <= 2200; i += 2) touch(at(numbered(name, i)));
    expectSame("all filled");
    touch(at(numbered(name, 90'000'000)));
    fs::remove(at(numbered(name, 1500)));
    expectSame("one far above, one removed");
}

// Uploads of one name on many threads while copies are removed and links
// made behind their back: every upload gets a file of its own, and the
// search still agrees with counting up afterwards.
TEST_F(FreeNames, ConcurrentUploadsAndChangesBehindTheirBack) {
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::vector<std::string>> made(kThreads);
    std::atomic<bool> done{false};
    std::thread meddler([&] {
        for (int i = 2; i < 100 && !done; i += 3) {
            fs::remove(snap(i));
            fs::create_symlink(elsewhere() + "/nowhere", snap(i + 1) + ".tmp");
            fs::rename(snap(i + 1) + ".tmp", snap(i + 1));
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                auto created = createFree(d, k % 2 ? "snap.jpg" : "README");
                if (created) made[t].push_back(created->path);
            }
        });
    for (auto& t : threads) t.join();
    done = true;
    meddler.join();
    std::set<std::string> names;
    for (const auto& list : made) {
        EXPECT_EQ(list.size(), std::size_t(kEach));
        names.insert(list.begin(), list.end());
    }
    EXPECT_EQ(names.size(), std::size_t(kThreads * kEach));
    for (const std::string& name : kNames)
        EXPECT_EQ(web::baseName(freeName(d, name).path), countedUp(d, name)) << name;
}

} // namespace
