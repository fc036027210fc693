// The router's own answers, against the real server.
#include "support/testing.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location; // expected Location, "" for none
    std::string allow;    // expected Allow, "" for none
    std::string body;     // expected body, "*" for any
};

class RouterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new TestServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static TestServer* server;
};
TestServer* RouterTest::server = nullptr;

} // namespace

TEST_F(RouterTest, AnswerTable) {
    const std::string moved = "<a href=\"/files\">Moved Permanently</a>.\n\n";
    const std::vector<Case> cases = {
        {"GET", "/", 200, "", "", "ok"},
        {"HEAD", "/", 200, "", "", ""},
        {"GET", "/?a=b", 200, "", "", "ok"},
        {"POST", "/", 405, "", "GET, HEAD", "Method Not Allowed\n"},
        {"PUT", "/", 405, "", "GET, HEAD", "Method Not Allowed\n"},
        {"GET", "/upload", 405, "", "POST", "Method Not Allowed\n"},
        {"HEAD", "/upload", 405, "", "POST", ""},
        {"POST", "/files", 405, "", "GET, HEAD", "Method Not Allowed\n"},
        {"DELETE", "/download", 405, "", "GET, HEAD", "Method Not Allowed\n"},
        {"get", "/files", 405, "", "GET, HEAD", "Method Not Allowed\n"},
        {"GET", "/files/", 404, "", "", "404 page not found\n"},
        {"GET", "/download/x", 404, "", "", "404 page not found\n"},
        {"GET", "/index.html", 404, "", "", "404 page not found\n"},
        {"GET", "/anything", 404, "", "", "404 page not found\n"},
        {"POST", "/nowhere", 404, "", "", "404 page not found\n"},
        {"GET", "//files", 301, "/files", "", moved},
        {"GET", "/./files", 301, "/files", "", moved},
        {"GET", "/a/../files", 301, "/files", "", moved},
        {"GET", "/../files", 301, "/files", "", moved},
        {"HEAD", "//files", 301, "/files", "", ""},
        {"GET", "//download?name=a.txt", 301, "/download?name=a.txt", "",
         "<a href=\"/download?name=a.txt\">Moved Permanently</a>.\n\n"},
        {"GET", "//", 301, "/", "", "<a href=\"/\">Moved Permanently</a>.\n\n"},
        {"POST", "//upload", 301, "/upload", "", ""},
        {"GET", "/x/./y/", 301, "/x/y/", "", "*"},
        {"GET", "/%66iles", 200, "", "", "*"},
        {"GET", "/%zz", 404, "", "", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = request(server->port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Location").value_or(""), c.location);
        EXPECT_EQ(r.header("Allow").value_or(""), c.allow);
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
        if (c.status == 301) {
            bool typed = c.method == "GET" || c.method == "HEAD";
            EXPECT_EQ(r.header("Content-Type").value_or(""), typed ? "text/html; charset=utf-8" : "");
        }
    }
}

TEST_F(RouterTest, RedirectTargetIsEscapedInTheBody) {
    auto r = request(server->port(), "GET", "//a\"b<c>?q='&'");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "/a\"b<c>?q='&'");
    EXPECT_EQ(r.body, "<a href=\"/a&#34;b&lt;c&gt;?q=&#39;&amp;&#39;\">Moved Permanently</a>.\n\n");
}
