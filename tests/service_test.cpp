// The README's build, package and service examples, end to end, in a copy
// of the source tree: `bash scripts/run` builds and serves; the package
// example builds the .deb; the service examples start it under a real
// systemd user manager, which then serves, stores uploads, keeps its sandbox
// and restarts the server when it dies.
//
// The user manager runs as nobody (uid 65534) with a home of its own, in a
// mount namespace of the test's own where /usr carries the package's files
// over the machine's (as if the package were installed; the machine's own
// /usr is not touched) and /run/systemd says that systemd runs. It gets a
// cgroup of the test's own, delegated to it and removed afterwards. The
// package's "sudo apt install" line is the one line not run as written: the
// overlay stands for it. Servers listen on 127.0.0.1 only.
#include "debian_packages.hpp"
#include "readme_blocks.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

const ReadmeBlock* blockWith(const std::vector<ReadmeBlock>& blocks, std::string_view key) {
    for (const auto& b : blocks)
        if (b.lang == "sh" && b.script.find(key) != std::string::npos) return &b;
    return nullptr;
}

// Lines "@@key value" of the output, by key.
std::map<std::string, std::string> markers(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("@@")) continue;
        auto sp = line.find(' ');
        m[line.substr(2, sp == std::string::npos ? std::string::npos : sp - 2)] =
            sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
}

// Runs userScript as nobody under a systemd user manager, with the package
// tree at root laid over /usr. Standard output and error together.
CommandResult underUserManager(const std::string& root, const std::string& home, const std::string& runtime,
                               const std::string& userScript) {
    const std::string harness = R"sh(
set -e
root=$1 home=$2 runtime=$3 script=$4
as="setpriv --reuid=65534 --regid=65534 --clear-groups"
cgroups="" manager=""
cleanup() {
    if [ -n "$manager" ]; then
        kill "$manager" 2>/dev/null || true
        for i in $(seq 200); do kill -0 "$manager" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$manager" 2>/dev/null || true
    fi
    for h in $cgroups; do
        echo $$ > "$h/cgroup.procs"
        find "$h/brimlet-test-$$" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
}
trap cleanup EXIT
# A cgroup of our own in each hierarchy that systemd tracks processes in.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$h/cgroup.procs" ] || continue
    mkdir "$h/brimlet-test-$$"
    cgroups="$cgroups $h"
    chown -R 65534:65534 "$h/brimlet-test-$$"
    echo $$ > "$h/brimlet-test-$$/cgroup.procs"
done
mkdir -p /run/systemd
mount -t tmpfs tmpfs /run/systemd
mkdir /run/systemd/system
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
export HOME="$home" XDG_RUNTIME_DIR="$runtime"
$as /lib/systemd/systemd --user >"$runtime/manager.log" 2>&1 &
manager=$!
for i in $(seq 200); do
    [ "$($as systemctl --user is-system-running 2>/dev/null)" = running ] && break
    sleep 0.05
done
echo "@@manager $($as systemctl --user is-system-running 2>&1)"
$as bash -e -c "$script"
)sh";
    return run("unshare -m --propagation private bash -c " + shellQuote(harness) + " harness " + shellQuote(root) + " " +
               shellQuote(home) + " " + shellQuote(runtime) + " " + shellQuote(userScript) + " 2>&1");
}

// A home for the service's user under /home, as a real one would be: the
// service keeps /tmp private, so a home under /tmp would vanish from its view.
class UserHome {
public:
    UserHome() {
        std::string tmpl = "/home/brimlet-test-XXXXXX";
        if (fs::is_directory("/home") && ::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~UserHome() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

TEST(ReadmeBuildAndService, BuildPackageAndRunTheUserService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mount namespaces, a delegated cgroup and a user to drop to";
#ifdef BRIMLET_EMULATOR
    GTEST_SKIP() << "builds and serves the README's package for this machine, not the cross build's: the plain stage runs it";
#endif
    for (auto [program, package] : {std::pair{"systemctl", "systemd"}, {"unshare", "util-linux"}, {"setpriv", "util-linux"},
                                    {"dpkg-shlibdeps", "dpkg-dev"}, {"curl", "curl"}})
        if (auto why = ensureProgram(program, package); !why.empty()) GTEST_SKIP() << why;
    if (auto r = run("unshare -m --propagation private true 2>&1"); r.status != 0)
        GTEST_SKIP() << "cannot make a private mount namespace here: " << r.out;

    const auto blocks = readmeBlocks();
    const ReadmeBlock* runBlock = blockWith(blocks, "bash scripts/run");
    const ReadmeBlock* packageBlock = blockWith(blocks, "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release");
    const ReadmeBlock* serviceBlock = blockWith(blocks, "systemctl --user enable --now brimlet");
    const ReadmeBlock* journalBlock = blockWith(blocks, "journalctl --user -u brimlet");
    ReadmeBlock dropIn;
    for (const auto& b : blocks)
        if (b.lang == "ini" && b.script.find("ReadWritePaths=") != std::string::npos) dropIn = b;
    ASSERT_TRUE(runBlock && packageBlock && serviceBlock && journalBlock && !dropIn.script.empty());
    ASSERT_EQ(chomp(runBlock->script), "bash scripts/run");

    // A copy of the sources, without anyone's build directories.
    TempDir t;
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string src = t / "src";
    fs::create_directory(src);
    for (const char* part : {"CMakeLists.txt", "README.md", "cmake", "man", "packaging", "scripts", "src", "tests", "bench"})
        if (exists(sourceDir() + "/" + part)) fs::copy(sourceDir() + "/" + part, src + "/" + part, fs::copy_options::recursive);

    // Quick start: `bash scripts/run` builds and serves (here on 127.0.0.1).
    const auto started = std::chrono::steady_clock::now();
    {
        TempDir home;
        const int port = freePort();
        ServerProcess server({{"HOME", home.path()}, {"HOST", "127.0.0.1"}, {"PORT", std::to_string(port)}}, std::nullopt,
                             src, {"bash", "-c", "exec bash scripts/run"});
        std::string body;
        while (server.running() && std::chrono::steady_clock::now() - started < std::chrono::minutes(20)) {
            body = request(port, "GET", "/").body;
            if (body == "ok") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_EQ(body, "ok") << server.log();
        EXPECT_NE(server.log().find("listening on http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
            << server.log();
    }
    std::cout << "scripts/run built and served after "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";

    // The package, as the README builds it; its "sudo apt install" line names
    // the file that the overlay installs.
    std::string build, apt;
    std::istringstream lines(packageBlock->script);
    for (std::string line; std::getline(lines, line);) (line.starts_with("sudo apt install ") ? apt : build) += line + "\n";
    ASSERT_FALSE(apt.empty()) << packageBlock->script;
    auto built = run("cd " + shellQuote(src) + " && bash -e -c " + shellQuote(build) + " 2>&1");
    ASSERT_EQ(built.status, 0) << built.out;
    const std::string debs = chomp(run("cd " + shellQuote(src) + " && ls -d " + chomp(apt.substr(17))).out);
    ASSERT_TRUE(!debs.empty() && debs.find('\n') == std::string::npos) << "the install line names: " << debs;
    const std::string root = t / "root";
    auto unpacked = run("dpkg-deb -x " + shellQuote(src + "/" + debs) + " " + shellQuote(root) + " 2>&1");
    ASSERT_EQ(unpacked.status, 0) << unpacked.out;

    // The service, under a user manager, as the README starts it.
    UserHome userHome;
    ASSERT_FALSE(userHome.path().empty()) << "cannot make a home under /home";
    const std::string home = userHome.path(), runtime = t / "runtime";
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ASSERT_EQ(run("chown -R 65534:65534 " + shellQuote(home) + " " + shellQuote(runtime)).status, 0);
    const int port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const std::string settings = "HOST=127.0.0.1\\nPORT=" + std::to_string(port) + "\\n";
    const std::string start = replaceAll(serviceBlock->script, "PORT=8787\\n", settings);
    ASSERT_NE(start, serviceBlock->script) << "the service example no longer sets PORT=8787";
    const std::string waitUp = "for i in $(seq 200); do curl -sf " + url + "/ >/dev/null && break; sleep 0.05; done\n";
    const std::string upload = "curl -s -o /dev/null -w '%{http_code}' -H \"X-Auth: $T\" -F file=@$HOME/big.bin " + url + "/upload";
    const std::string script =
        "echo @@start\n{\n" + start + "} 2>~/start.err || { systemctl --user status brimlet --no-pager >>~/start.err 2>&1; exit 1; }\n" + waitUp +
        "echo \"@@journal $( (" + chomp(journalBlock->script) + ") >/dev/null 2>&1; echo $?)\"\n"
        "echo \"@@health $(curl -s " + url + "/)\"\n"
        "T=$(sed -n 's/^AUTH_TOKEN=//p' ~/.kelpwick/brimlet.env)\n"
        // 40 MiB: more than the in-memory part, so it passes the private /tmp.
        "head -c 41943040 /dev/urandom > ~/big.bin\n"
        "echo \"@@upload $(" + upload + ")\"\n"
        "cmp -s ~/big.bin ~/Drops/big.bin && echo @@stored\n"
        "P=$(systemctl --user show -p MainPID --value brimlet)\n"
        "echo \"@@nonewprivs $(awk '/^NoNewPrivs/ {print $2}' /proc/$P/status)\"\n"
        "[ \"$(readlink /proc/$P/ns/mnt)\" != \"$(readlink /proc/self/ns/mnt)\" ] && echo @@own-mount-namespace\n"
        // Restart=on-failure: a killed server comes back.
        "kill -9 $P\n"
        "for i in $(seq 200); do Q=$(systemctl --user show -p MainPID --value brimlet); [ \"$Q\" != 0 ] && [ \"$Q\" != \"$P\" ] && curl -sf " + url + "/ >/dev/null && break; sleep 0.05; done\n"
        "echo \"@@restarted $(systemctl --user show -p NRestarts --value brimlet) $(curl -s " + url + "/)\"\n"
        // A drop directory elsewhere is read-only to the service until the
        // README's drop-in allows it.
        "mkdir -p ~/Elsewhere\n"
        "printf '" + settings + "DROP_DIR=%s\\n' ~/Elsewhere > ~/.config/brimlet/env\n"
        "systemctl --user restart brimlet\n" + waitUp +
        "echo \"@@elsewhere-before $(" + upload + ")\"\n"
        "mkdir -p ~/.config/systemd/user/brimlet.service.d\n"
        "cat > ~/.config/systemd/user/brimlet.service.d/override.conf <<'EOF'\n" +
        replaceAll(dropIn.script, "/the/drop/directory", home + "/Elsewhere") + "EOF\n"
        "systemctl --user daemon-reload\n"
        "systemctl --user restart brimlet\n" + waitUp +
        "echo \"@@elsewhere-after $(" + upload + ")\"\n"
        "cmp -s ~/big.bin ~/Elsewhere/big.bin && echo @@stored-elsewhere\n"
        "systemctl --user stop brimlet\n"
        "echo @@done\n";
    auto out = underUserManager(root, home, runtime, script);
    auto m = markers(out.out);
    const std::string context = out.out + "\nservice example's errors:\n" + readFile(home + "/start.err") +
                                "\nmanager log:\n" + readFile(runtime + "/manager.log");
    ASSERT_EQ(m["manager"], "running") << context;
    ASSERT_TRUE(m.count("done")) << context;
    // The README's expected output of the service example.
    {
        const auto from = out.out.find("@@start\n") + 8;
        std::string shown = out.out.substr(from, out.out.find("\n", from) - from);
        EXPECT_EQ(shown, serviceBlock->expected) << context;
    }
    // No journal daemon runs here; the journal example must still run.
    EXPECT_EQ(m["journal"], "0") << context;
    EXPECT_EQ(m["health"], "ok") << context;
    EXPECT_EQ(m["upload"], "200") << context;
    EXPECT_TRUE(m.count("stored")) << context;
    EXPECT_EQ(m["nonewprivs"], "1") << context;
    EXPECT_TRUE(m.count("own-mount-namespace")) << context;
    EXPECT_EQ(m["restarted"], "1 ok") << context;
    EXPECT_EQ(m["elsewhere-before"], "500") << context;
    EXPECT_EQ(m["elsewhere-after"], "200") << context;
    EXPECT_TRUE(m.count("stored-elsewhere")) << context;
    std::cout << "whole test: "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
}
