// Addresses as text: split into host and port, and the host of a client's
// "ip:port".
#include "web/codec/address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A host holding colons needs brackets, which are dropped from the result; without them "::1:8787"
// is refused. The port stays text, so "http" and an empty port pass, but a missing colon before it
// fails.
TEST(SplitHostPort, Table) {
    struct Case {
        std::string in, host, port;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{
             {"127.0.0.1:8787", "127.0.0.1", "8787", true},
             {"[::1]:8787", "::1", "8787", true},
             {"localhost:http", "localhost", "http", true},
             {":80", "", "80", true},
             {"[::1]:", "::1", "", true},
             {"::1:8787", "", "", false},
             {"[::1]8787", "", "", false},
             {"[::1:8787", "", "", false},
             {"host", "", "", false},
         }) {
        auto r = web::splitHostPort(c.in);
        EXPECT_EQ(r.has_value(), c.ok) << c.in;
        // EXPECT_EQ carries on after a mismatch, so the result must be tested again before it is
        // dereferenced.
        if (r && c.ok) {
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->port, c.port) << c.in;
        }
    }
}

// Input without a port comes back whole, even the bare "::1" with its colons, and a zone such as
// "%eth0" stays in the host.
TEST(HostOf, DropsThePort) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:80", "::1"}, {"[fe80::1%eth0]:1", "fe80::1%eth0"},
        {"10.1.2.3", "10.1.2.3"},         {"::1", "::1"},      {"", ""},
    };
    for (auto [remote, host] : cases) EXPECT_EQ(web::hostOf(remote), host) << remote;
}

} // namespace
