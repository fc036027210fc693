// Reading a directory whole: byte order, types as listed, status per entry.
#include "web/serve/dirlist.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

// The order is the plain byte order of the names, around the 8 bytes that
// the sort compares first too: names equal there and shorter or longer, and
// bytes above 0x7F on either side of it.
TEST(DirListing, SortsByTheBytesOfTheNames) {
    TempDir d;
    std::set<std::string> names = {"abcdefgh",     "abcdefg",       "abcdefghi",    "abcdefgh\xff", "abcdefgh\x01",
                                   "abcdefgI",     "abcdefg\xc3\xa9", "ABCDEFGHIJ", "a",            "B",
                                   "file10",       "file2",         "\xff",         "\x7f" "x",      "abcdefghh",
                                   "abcdefgh~~~~", "abcdefgh\x80z", "-", "~"};
    std::mt19937 rng(7);
    const std::string alphabet = "aAb.\x01\x7f\x80\xff";
    while (names.size() < 400) {
        std::string s(8, 'q'); // a shared first 8 bytes for most, so the rest decides
        if (rng() % 4 == 0) s.clear();
        for (int n = 1 + int(rng() % 6); n > 0; --n) s.push_back(alphabet[rng() % alphabet.size()]);
        if (s != "." && s != "..") names.insert(s);
    }
    for (const auto& n : names) writeFile(d / n, "");

    auto list = web::DirListing::read(d.path());
    ASSERT_TRUE(list.has_value()) << list.error();
    std::vector<std::string> got;
    for (std::size_t i = 0; i < list->size(); ++i) got.emplace_back(list->name(i));
    // std::string compares chars as unsigned bytes.
    EXPECT_EQ(got, std::vector<std::string>(names.begin(), names.end()));
}

TEST(DirListing, TypesAsListedAndStatusLater) {
    TempDir d;
    writeFile(d / "file", "12345");
    ASSERT_EQ(::mkdir((d / "sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (d / "link").c_str()), 0);
    writeFile(d / "gone", "x");

    auto list = web::DirListing::read(d.path());
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 4u); // no "." or ".."
    const std::string order[] = {"file", "gone", "link", "sub"};
    const unsigned char types[] = {DT_REG, DT_REG, DT_LNK, DT_DIR};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list->name(i), order[i]);
        EXPECT_EQ(list->type(i), types[i]) << order[i];
        EXPECT_EQ(list->isDir(i), order[i] == "sub");
    }
    EXPECT_EQ(list->status(0)->st_size, 5);
    EXPECT_TRUE(S_ISLNK(list->status(2)->st_mode)); // not followed
    EXPECT_EQ(list->status(2)->st_size, 3);

    // Looked up when asked, not when listed: a removed entry fails then.
    ASSERT_EQ(::unlink((d / "gone").c_str()), 0);
    auto st = list->status(1);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().value(), ENOENT);

    // A listing moved elsewhere still looks up its own directory's entries.
    auto moved = std::move(*list);
    EXPECT_EQ(moved.status(0)->st_size, 5);
}
