// Free names in the drop directory, on a real directory: the worked examples
// and the edge cases of taken names, links, odd names and unusable paths.
#include "free_names.hpp"

#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

struct Case {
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
    const Case cases[] = {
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
    const Case cases[] = {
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

} // namespace
