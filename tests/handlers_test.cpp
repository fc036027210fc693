// The server's route table, against the real binary: which paths it has,
// and the methods each takes. How the router answers what matches no route
// is tested in process (tests/web/http/router_test.cpp).
#include "support/testing.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

struct Case {
    std::string method;
    std::string target;
    int status;
    std::string allow; // expected Allow, "" for none
    std::string body;  // expected body, "*" for any
};

} // namespace

TEST(Routes, EachPathTakesItsMethodsOnly) {
    TestServer server;
    const std::vector<Case> cases = {
        {"GET", "/", 200, "", "ok"},
        {"HEAD", "/", 200, "", ""},
        {"GET", "/?a=b", 200, "", "ok"},
        {"POST", "/", 405, "GET, HEAD", "Method Not Allowed\n"},
        {"PUT", "/", 405, "GET, HEAD", "Method Not Allowed\n"},
        {"GET", "/upload", 405, "POST", "Method Not Allowed\n"},
        {"HEAD", "/upload", 405, "POST", ""},
        {"POST", "/files", 405, "GET, HEAD", "Method Not Allowed\n"},
        {"DELETE", "/download", 405, "GET, HEAD", "Method Not Allowed\n"},
        {"get", "/files", 405, "GET, HEAD", "Method Not Allowed\n"},
        {"GET", "/files/", 404, "", "404 page not found\n"},
        {"GET", "/download/x", 404, "", "404 page not found\n"},
        {"GET", "/index.html", 404, "", "404 page not found\n"},
        {"GET", "/anything", 404, "", "404 page not found\n"},
        {"POST", "/nowhere", 404, "", "404 page not found\n"},
        {"GET", "/%66iles", 200, "", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto r = request(server.port(), c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.header("Allow").value_or(""), c.allow);
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
    }
}
