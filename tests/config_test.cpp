// The settings helpers: env and the choice of the advertised address.
#include "config.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>

namespace {

// inet_pton writes the four bytes in network order at the front of bytes. Its result is not
// checked, so text must be a valid dotted address. Without a netmask the address stands for one
// that the choice has to pass over.
InterfaceAddress v4(const char* text, bool netmask = true) {
    InterfaceAddress a;
    a.family = AF_INET;
    a.hasNetmask = netmask;
    inet_pton(AF_INET, text, a.bytes.data());
    return a;
}

InterfaceAddress v6(const char* text) {
    InterfaceAddress a;
    a.family = AF_INET6;
    a.hasNetmask = true;
    inet_pton(AF_INET6, text, a.bytes.data());
    return a;
}

} // namespace

TEST(Env, EmptyCountsAsUnset) {
    ::setenv("BRIMLET_TEST_VAR", "", 1);
    EXPECT_EQ(env("BRIMLET_TEST_VAR", "def"), "def");
    ::unsetenv("BRIMLET_TEST_VAR");
    EXPECT_EQ(env("BRIMLET_TEST_VAR", "def"), "def");
    ::setenv("BRIMLET_TEST_VAR", " v ", 1);
    EXPECT_EQ(env("BRIMLET_TEST_VAR", "def"), " v ");
}

TEST(LanAddress, Ranking) {
    struct Case {
        std::vector<InterfaceAddress> addrs;
        std::string want;
    };
    // 192.168.x.x wins wherever it stands; 10.x.x.x and 172.16 to 172.31 rank alike, so the first
    // one listed wins. Public, link-local and loopback addresses give the fallback 127.0.0.1.
    const std::vector<Case> cases = {
        {{}, "127.0.0.1"},
        {{v4("127.0.0.1"), v6("::1")}, "127.0.0.1"},
        {{v4("10.1.2.3"), v4("192.168.1.20")}, "192.168.1.20"},
        {{v4("172.20.0.5"), v4("10.0.0.7")}, "172.20.0.5"},
        {{v4("10.0.0.7"), v4("172.20.0.5")}, "10.0.0.7"},
        {{v4("172.16.0.1")}, "172.16.0.1"},
        {{v4("172.31.255.254")}, "172.31.255.254"},
        {{v4("172.15.255.255"), v4("172.32.0.1"), v4("192.169.0.1"), v4("192.0.2.1"), v4("169.254.1.1"),
          v4("8.8.8.8")},
         "127.0.0.1"},
        {{v4("192.168.0.1", false)}, "127.0.0.1"}, // no mask: not an interface network
        {{v6("::ffff:192.168.5.6")}, "192.168.5.6"},
        {{v6("::ffff:10.9.8.7"), v4("172.16.1.1")}, "10.9.8.7"},
        {{v6("fe80::1"), v6("2001:db8::1"), v6("::ffff:127.0.0.2")}, "127.0.0.1"},
        {{v4("127.5.5.5"), v4("10.0.0.1"), v4("192.168.9.9"), v4("192.168.1.1")}, "192.168.9.9"},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseLanAddress(c.addrs), c.want) << c.want;
}
