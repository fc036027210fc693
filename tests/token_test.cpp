// The token file: what is read from it, and when a new token replaces it.
#include "token.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// regex_match must cover the whole string, so a ninth digit or a trailing newline fails.
bool isGenerated(const std::string& token) { return std::regex_match(token, std::regex("[0-9a-f]{8}")); }

} // namespace

TEST(Token, ReadsTheFirstTokenLineVerbatim) {
    struct Case {
        std::string content;
        std::string token;
    };
    // The token is everything between the equals sign and the newline or end of file: spaces, a
    // carriage return and further equals signs stay in it. An empty value still counts as a token
    // and is not replaced.
    const std::vector<Case> cases = {
        {"AUTH_TOKEN=abc\n", "abc"},
        {"AUTH_TOKEN=abc", "abc"},
        {"AUTH_TOKEN=", ""},
        {"AUTH_TOKEN=\n", ""},
        {"AUTH_TOKEN=abc\r\n", "abc\r"},
        {"AUTH_TOKEN= a b \t\n", " a b \t"},
        {"AUTH_TOKEN=first\nAUTH_TOKEN=second\n", "first"},
        {"# comment\nOTHER=1\nAUTH_TOKEN=mid\nlast\n", "mid"},
        {"x\nAUTH_TOKEN=end", "end"},
        {"AUTH_TOKEN=a=b\"c'\n", "a=b\"c'"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string path = dir / "brimlet.env";
        writeFile(path, c.content);
        EXPECT_EQ(loadOrGenerateToken(path), c.token) << c.content;
        EXPECT_EQ(readFile(path), c.content) << "a file with a token line is never rewritten";
    }
}

TEST(Token, FilesWithoutATokenLineGetANewOne) {
    // The prefix must start a line exactly, so a leading blank, a byte order mark, other case or a
    // space before the equals sign all disqualify it. The literal with the mark is split because
    // the A after \xBF would be read as another hex digit.
    const std::vector<std::string> contents = {
        "", "\n", "OTHER=1\n", " AUTH_TOKEN=x\n", "\tAUTH_TOKEN=x\n", "\xEF\xBB\xBF" "AUTH_TOKEN=x\n",
        "auth_token=x\n", "AUTH_TOKEN =x\n", "AUTH_TOKEN\n", "AUTH_TOK",
    };
    for (const auto& content : contents) {
        TempDir dir;
        std::string path = dir / "brimlet.env";
        writeFile(path, content);
        ::chmod(path.c_str(), 0640);
        std::string token = loadOrGenerateToken(path);
        EXPECT_TRUE(isGenerated(token)) << content;
        // The new line replaces the whole content: OTHER=1 is gone afterwards.
        EXPECT_EQ(readFile(path), "AUTH_TOKEN=" + token + "\n") << content;
        struct stat st{};
        ::stat(path.c_str(), &st);
        // 0640 differs from the 0600 of a newly made file, so a file recreated with that mode
        // would show here.
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
    }
}

TEST(Token, ANewFileIsPrivate) {
    TempDir dir;
    std::string path = dir / "brimlet.env";
    ::umask(022);
    // Under umask 022 a file created with 0666 would end up 0644, so 0600 has to come from the
    // code under test.
    std::string token = loadOrGenerateToken(path);
    EXPECT_TRUE(isGenerated(token));
    // 11 bytes of AUTH_TOKEN=, 8 digits and a newline.
    EXPECT_EQ(readFile(path).size(), 20u);
    struct stat st{};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Token, UnwritablePlacesStillGiveAToken) {
    TempDir dir;
    // The directory is missing, or the path is a directory: a token for this run only.
    for (std::string path : {dir / "missing/brimlet.env", dir.path()}) {
        std::string a = loadOrGenerateToken(path);
        std::string b = loadOrGenerateToken(path);
        EXPECT_TRUE(isGenerated(a));
        EXPECT_TRUE(isGenerated(b));
    }
    // The missing parent directory is not created on the way.
    EXPECT_FALSE(exists(dir / "missing"));
}
