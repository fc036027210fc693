// The advertised address on a real machine's interfaces: inside a network
// namespace of the test's own, with addresses it gives its own interfaces.
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace testing_support;

namespace {

// Why this machine cannot give the test a network namespace, or "".
std::string whyNoNetns() {
    if (::geteuid() != 0) return "only root can make network namespaces";
    if (run("command -v ip >/dev/null").status != 0) return "ip (iproute2) is not installed";
    if (auto r = run("ip netns list 2>&1"); r.status != 0) return "ip netns list fails: " + r.out;
    return {};
}

// Starts the server with HOST unset in a namespace with the given addresses
// (one veth interface each, in order), then runs the checks; prints what the
// checks print.
CommandResult inNamespace(const std::vector<std::string>& addrs, const std::string& checks) {
    TempDir home;
    static int calls = 0;
    const std::string ns = "brimlet-t" + std::to_string(::getpid()) + "-" + std::to_string(++calls);
    std::string script = "set -u\nns=" + ns + "\npid=\nip netns add $ns || exit 90\n"
                         "trap '[ -n \"$pid\" ] && kill $pid 2>/dev/null && wait $pid 2>/dev/null; ip netns del $ns' EXIT\n"
                         "ip -n $ns link set lo up\n";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        // A veth pair with both ends inside: the address sits on one end.
        std::string dev = "va" + std::to_string(i);
        script += "ip -n $ns link add " + dev + " type veth peer name vb" + std::to_string(i) + " || exit 90\n";
        script += "ip -n $ns link set vb" + std::to_string(i) + " up\n";
        script += "ip -n $ns addr add " + addrs[i] + " dev " + dev + "\n";
        script += "ip -n $ns link set " + dev + " up\n";
    }
    script += "ip netns exec $ns env -i HOME=" + shellQuote(home.path()) + " PORT=8787 AUTH_TOKEN=t " +
              shellWords(binaryCommand()) + " 2>" + shellQuote(home / "log") + " &\npid=$!\n"
              "for i in $(seq 100); do grep -q listening " + shellQuote(home / "log") + " && break; sleep 0.05; done\n"
              "sleep 0.2\n"
              "sed 's/^[0-9/]* [0-9:]* //' " + shellQuote(home / "log") + "\n" +
              "c() { ip netns exec $ns curl -s -o /dev/null -w '%{http_code}' --max-time 2 \"$@\"; echo; }\n" + checks;
    return run("bash -c " + shellQuote(script) + " 2>&1");
}

} // namespace

TEST(LanNetns, PrefersThe192168AddressAndBindsOnlyIt) {
    if (auto why = whyNoNetns(); !why.empty()) GTEST_SKIP() << why;
    auto r = inNamespace({"10.1.2.3/24", "192.168.1.20/24"}, "c http://192.168.1.20:8787/\nc http://127.0.0.1:8787/\n");
    if (r.status == 90) GTEST_SKIP() << "could not create a namespace with interfaces: " << r.out;
    EXPECT_NE(r.out.find("listening on http://192.168.1.20:8787\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n200\n000\n"), std::string::npos) << "reachable on the LAN address only: " << r.out;
}

TEST(LanNetns, FirstFallbackWinsAndLoopbackOnlyGivesLoopback) {
    if (auto why = whyNoNetns(); !why.empty()) GTEST_SKIP() << why;
    auto r = inNamespace({"172.20.0.5/16", "10.0.0.7/8"}, "");
    if (r.status == 90) GTEST_SKIP() << "could not create a namespace with interfaces: " << r.out;
    EXPECT_NE(r.out.find("listening on http://172.20.0.5:8787\n"), std::string::npos) << r.out;
    r = inNamespace({"169.254.1.1/16", "8.8.4.4/32"}, "c http://127.0.0.1:8787/\n");
    EXPECT_NE(r.out.find("listening on http://127.0.0.1:8787\n200\n"), std::string::npos) << r.out;
}
