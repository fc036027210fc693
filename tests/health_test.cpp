/*
 * Asks a running server for its root path by GET and HEAD, with and without a query, expecting the
 * same status and headers each time.
 */
#include "support/testing.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(Health, AnswersOkTypedBySniffing) {
    TestServer s;
    for (std::string method : {"GET", "HEAD"}) {
        for (std::string target : {"/", "/?x=1"}) {
            auto r = request(s.port(), method, target);
            EXPECT_EQ(r.status, 200) << method << " " << target;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
            // HEAD also announces the 2 bytes of "ok", though its body stays empty.
            EXPECT_EQ(r.header("Content-Length"), "2");
            EXPECT_EQ(r.body, method == "GET" ? "ok" : "");
        }
    }
}
