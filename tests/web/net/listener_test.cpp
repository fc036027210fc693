// Listening: the failures of resolving, binding and listening are told.
#include "web/net/listener.hpp"

#include <gtest/gtest.h>

#include <string>

// A first listener holds a loopback port while a second tries that port, then two unusable
// addresses.
TEST(Listen, FailuresAreTold) {
    web::Listener a;
    ASSERT_TRUE(a.listen("127.0.0.1:0"));
    web::Listener b;
    // Port 0 let the kernel choose, so the number must be asked of a.
    auto taken = b.listen("127.0.0.1:" + std::to_string(a.port()));
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find("address already in use"), std::string::npos) << taken.error();
    // An IPv6 host needs brackets, as in [::1]:8787, to set its port apart.
    auto colons = b.listen("::1:8787");
    ASSERT_FALSE(colons);
    EXPECT_NE(colons.error().find("too many colons"), std::string::npos) << colons.error();
    auto port = b.listen("127.0.0.1:nosuchservice");
    ASSERT_FALSE(port);
    EXPECT_NE(port.error().find("unknown port"), std::string::npos) << port.error();
}
