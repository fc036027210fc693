/*
 * Checks path cleaning, joining and last-element lookup against tables of inputs and wanted
 * results. The paths are worked on as text: "..", "." and doubled slashes are resolved from the
 * spelling alone, and a joined path comes out already cleaned.
 */
#include "web/base/paths.hpp"

#include <gtest/gtest.h>

#include <cerrno>

// ".." removes the element before it: "a/b/c/../../d" loses c, then b, and gives "a/d". At the
// root it vanishes, while at the front of a relative path it stays.
TEST(Paths, CleanPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},          {"/", "/"},          {"//", "/"},         {"a//b", "a/b"},     {"/a/./b/", "/a/b"},
        {"a/../b", "b"},    {"/../a", "/a"},     {"..", ".."},        {"../../a", "../../a"}, {"a/../..", ".."},
        {"./", "."},        {"/a/b/../../..", "/"}, {"a/b/c/../../d", "a/d"}, {"/x/ (1)", "/x/ (1)"},
        {".bashrc", ".bashrc"}, {"a/..b", "a/..b"}, {"a/b..", "a/b.."}, {"../a/..", ".."},
        {"a/", "a"},        {"/a/b", "/a/b"},    {".", "."},          {"a/.", "a"},        {"./a", "a"},
        {"/a/..", "/"},     {"/.", "/"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(web::cleanPath(in), want) << in;
        EXPECT_EQ(web::cleanPath(want), want) << "cleaning is idempotent: " << want;
    }
}

TEST(Paths, JoinAndBase) {
    EXPECT_EQ(web::joinPath("", "Drops"), "Drops");
    EXPECT_EQ(web::joinPath("/home/u/", ".kelpwick"), "/home/u/.kelpwick");
    EXPECT_EQ(web::joinPath("/", ".kelpwick"), "/.kelpwick");
    // An absolute second part does not restart at the root.
    EXPECT_EQ(web::joinPath("d", "/"), "d");
    EXPECT_EQ(web::joinPath("d", ".."), ".");
    EXPECT_EQ(web::joinPath("/d/e", "../x"), "/d/x");

    // Trailing slashes go before the last element is taken, and a backslash is an ordinary
    // character.
    const std::vector<std::pair<std::string, std::string>> bases = {
        {"report.pdf", "report.pdf"}, {"notes/report.pdf", "report.pdf"}, {"../../etc/passwd", "passwd"},
        {"report.pdf/", "report.pdf"}, {"a\\b.txt", "a\\b.txt"}, {"/", "/"}, {"///", "/"}, {".", "."},
        {"..", ".."}, {"", "."},
    };
    for (const auto& [in, want] : bases) EXPECT_EQ(web::baseName(in), want) << in;
}
