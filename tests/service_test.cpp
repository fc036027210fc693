// The README's build, package and service examples, end to end, in a copy
// of the source tree: `bash scripts/run` builds and serves; the package
// example builds the .deb; the service examples start it under a real
// systemd user manager, which then serves, stores uploads, keeps its sandbox
// and restarts the server when it dies.
//
// The system service's examples run in a fresh Debian 12 root booted with
// systemd-nspawn (debian_root.hpp), on the package of this build tree,
// installed, enabled and read from as the README says.
//
// The user manager runs as nobody (uid 65534) with a home of its own, in a
// mount namespace of the test's own where /usr carries the package's files
// over the machine's (as if the package were installed; the machine's own
// /usr is not touched) and /run/systemd says that systemd runs. It gets a
// cgroup of the test's own, delegated to it and removed afterwards. The
// package's "sudo apt install" line is the one line not run as written: the
// overlay stands for it. Servers listen on 127.0.0.1 only.
#include "debian_packages.hpp"
#include "debian_root.hpp"
#include "readme_blocks.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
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
        if (b.lang == "ini" && b.script.find("ReadWritePaths=/the/drop/directory") != std::string::npos) dropIn = b;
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

namespace {

// The README's sh block that holds key, or an empty one.
ReadmeBlock shBlock(std::string_view key) {
    const auto blocks = readmeBlocks();
    const ReadmeBlock* b = blockWith(blocks, key);
    return b ? *b : ReadmeBlock{};
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// What a person types into the editor that `systemctl edit` opens: the
// README's drop-in in place of the file's whole text.
std::string editorStandIn(const std::string& text) {
    return "#!/bin/sh\ncat > \"$1\" <<'EOF'\n" + text + "EOF\n";
}

} // namespace

// The system service on a fresh Debian 12, as an administrator follows the
// README: the package installs it without starting it; enabled, it serves on
// the default port, makes its token in the state directory and stores
// uploads there; a restart keeps the token; the journal has the address;
// its sandbox scores as the unit promises; a drop directory on another disk
// needs the README's drop-in, and works with it; the settings file is kept
// across a reinstall; a TLS key that only the service may read serves
// HTTPS; removal stops the server, and a purge keeps the received files and
// the token.
TEST(SystemService, ReadmeStepsInABootedDebianRoot) {
#ifdef BRIMLET_EMULATOR
    GTEST_SKIP() << "boots a root of this machine's architecture; the plain stage runs it";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: debootstrap and systemd-nspawn";
    if (auto why = ensureProgram("dpkg-shlibdeps", "dpkg-dev"); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensureProgram("curl", "curl"); !why.empty()) GTEST_SKIP() << why;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    };

    const ReadmeBlock apt = [] {
        ReadmeBlock b = shBlock("cmake -S . -B build -DCMAKE_BUILD_TYPE=Release");
        std::istringstream lines(b.script);
        b.script.clear();
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("sudo apt install ")) b.script = line + "\n";
        return b;
    }();
    const ReadmeBlock enable = shBlock("sudo systemctl enable --now brimlet");
    const ReadmeBlock token = shBlock("sudo cat /var/lib/brimlet/.kelpwick/brimlet.env");
    const ReadmeBlock journal = shBlock("sudo journalctl -u brimlet");
    const ReadmeBlock usb = shBlock("sudo chown brimlet:brimlet /media/usb/Drops");
    const ReadmeBlock restart = shBlock("sudo systemctl restart brimlet");
    ReadmeBlock dropIn;
    for (const auto& b : readmeBlocks())
        if (b.lang == "ini" && b.script.find("ReadWritePaths=/media/usb/Drops") != std::string::npos) dropIn = b;
    for (const ReadmeBlock* b : std::initializer_list<const ReadmeBlock*>{&apt, &enable, &token, &journal, &usb, &restart, &dropIn})
        ASSERT_FALSE(b->script.empty()) << "a README example of the system service is missing";
    ASSERT_EQ(chomp(restart.script), "sudo systemctl restart brimlet");

    TempDir t;
    const Package package = makePackage(t.path());
    ASSERT_FALSE(package.deb.empty()) << package.log;
    const auto packageMade = seconds();
    // The root holds what the package depends on, so that apt installs it
    // from the file alone: the container has no network but its loopback.
    const DebianRoot base = debianRoot(dependsNames(chomp(run("dpkg-deb -f " + shellQuote(package.deb) + " Depends").out)));
    if (!base.skip.empty()) GTEST_SKIP() << base.skip;
    const auto rootMade = seconds();
    std::cout << "package made after " << packageMade << " s\n";
    BootedRoot box(base.path);
    if (!box.skip().empty()) GTEST_SKIP() << box.skip();
    std::cout << "root ready after " << rootMade << " s, booted after " << seconds() << " s\n";
    const std::string& root = box.root();
    auto context = [&](const CommandResult& r) { return r.out + "\njournal:\n" + box.exec("journalctl -b --no-pager | tail -40").out; };

    // The README's install line, from where it builds the package.
    fs::create_directories(root + "/root/build");
    fs::copy_file(package.deb, root + "/root/build/" + fs::path(package.deb).filename().string());
    auto r = box.exec(apt.script);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(readFile(root + "/etc/brimlet/env"), readFile(sourceDir() + "/packaging/env"));
    r = box.exec("systemctl is-enabled brimlet || true; systemctl is-active brimlet || true; id -un brimlet");
    EXPECT_EQ(r.out, "disabled\ninactive\nbrimlet\n") << "installed, not started";

    std::string url = "http://127.0.0.1:8787", curl = "curl";
    auto waitUp = [&] {
        for (int i = 0; i < 200; ++i) {
            if (box.onLoopback(curl + " -sf " + url + "/").out == "ok") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // Enabled and started as the README says, with the settings file as the
    // package left it: in a root with loopback only, the default address is
    // 127.0.0.1.
    r = box.exec(enable.script);
    ASSERT_EQ(r.status, 0) << context(r);
    EXPECT_EQ(chomp(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1)), enable.expected) << r.out;
    ASSERT_TRUE(waitUp()) << context(r);
    EXPECT_EQ(box.exec("systemctl is-enabled brimlet").out, "enabled\n");

    const std::string tokenFile = root + "/var/lib/brimlet/.kelpwick/brimlet.env";
    r = box.exec(token.script);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, readFile(tokenFile));
    const std::string tok = chomp(run("sed -n 's/^AUTH_TOKEN=//p' " + shellQuote(tokenFile)).out);
    ASSERT_EQ(tok.size(), 8u) << r.out;
    EXPECT_EQ(box.exec("stat -c '%U %a' /var/lib/brimlet/.kelpwick/brimlet.env").out, "brimlet 600\n");

    // 40 MiB: more than a form keeps in memory, so it passes the private /tmp.
    std::string content;
    for (std::uint32_t x = 11; content.size() < 40u << 20;) content.push_back(char((x = x * 1103515245u + 12345u) >> 24));
    writeFile(t / "big.bin", content);
    auto upload = [&](const std::string& token) {
        return box.onLoopback(curl + " -s -o /dev/null -w '%{http_code}' -H " + shellQuote("X-Auth: " + token) + " -F file=@" +
                              shellQuote(t / "big.bin") + " " + url + "/upload").out;
    };
    EXPECT_EQ(upload(tok), "200");
    EXPECT_TRUE(readFile(root + "/var/lib/brimlet/Drops/big.bin") == content) << "not stored in the state directory";
    EXPECT_EQ(upload("wrong"), "401");

    // A restart keeps the token: the server reads the file it made.
    r = box.exec(restart.script);
    ASSERT_EQ(r.status, 0) << context(r);
    ASSERT_TRUE(waitUp()) << context(r);
    EXPECT_EQ(chomp(run("sed -n 's/^AUTH_TOKEN=//p' " + shellQuote(tokenFile)).out), tok);
    EXPECT_EQ(upload(tok), "200");
    EXPECT_TRUE(exists(root + "/var/lib/brimlet/Drops/big (1).bin"));

    // The address, from the README's journal line; a token made once.
    r = box.exec(journal.script);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("listening on " + url + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("drop dir: /var/lib/brimlet/Drops\n"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "generated token"), 1u) << r.out;

    // The sandbox, as the running systemd scores it.
    r = box.exec("systemd-analyze security brimlet.service");
    std::smatch level;
    ASSERT_TRUE(std::regex_search(r.out, level, std::regex("Overall exposure level for brimlet.service: ([0-9.]+)")))
        << r.out;
    std::cout << "systemd-analyze security brimlet.service, running: " << level[0] << "\n";
    EXPECT_LE(std::stod(level[1]), 2.0) << r.out;

    // A drop directory on another disk: its directory and setting as the
    // README makes them are not enough while the sandbox keeps it read-only;
    // with the README's drop-in, typed into `systemctl edit`, they are.
    std::string usbSetup, usbEdit;
    {
        std::istringstream lines(usb.script);
        for (std::string line; std::getline(lines, line);)
            (line.starts_with("sudo systemctl edit ") ? usbEdit : usbSetup) += line + "\n";
    }
    ASSERT_FALSE(usbEdit.empty()) << usb.script;
    r = box.exec(usbSetup + restart.script);
    ASSERT_EQ(r.status, 0) << context(r);
    ASSERT_TRUE(waitUp()) << context(r);
    EXPECT_EQ(upload(tok), "500") << "the sandbox lets the service write outside its state directory";
    writeFile(root + "/usr/local/bin/editor", editorStandIn(dropIn.script));
    fs::permissions(root + "/usr/local/bin/editor", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // systemctl edit wants a terminal: script(1) gives it one.
    r = box.exec("script -qec " + shellQuote(chomp(usbEdit)) + " /dev/null\n" + restart.script);
    ASSERT_EQ(r.status, 0) << context(r);
    ASSERT_TRUE(waitUp()) << context(r);
    EXPECT_EQ(upload(tok), "200") << context(r);
    EXPECT_TRUE(readFile(root + "/media/usb/Drops/big.bin") == content) << "not stored on the other disk";

    // The settings file is the administrator's: a reinstall keeps it, and
    // restarts the running service.
    const std::string settings = readFile(root + "/etc/brimlet/env");
    ASSERT_NE(settings.find("\nDROP_DIR=/media/usb/Drops\n"), std::string::npos) << settings;
    r = box.exec("dpkg -i build/*.deb >/dev/null && systemctl is-active brimlet");
    EXPECT_EQ(r.out, "active\n") << r.out;
    EXPECT_EQ(readFile(root + "/etc/brimlet/env"), settings);
    EXPECT_TRUE(waitUp());

    // HTTPS, with the key under /etc/brimlet readable by the service only,
    // as the README has it.
    if (auto why = ensureProgram("openssl", "openssl"); why.empty()) {
        r = run("cd " + shellQuote(t.path()) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                " -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        fs::copy_file(t / "cert.pem", root + "/etc/brimlet/cert.pem");
        fs::copy_file(t / "key.pem", root + "/etc/brimlet/key.pem");
        r = box.exec("sudo chown brimlet:brimlet /etc/brimlet/key.pem\nsudo chmod 600 /etc/brimlet/key.pem\n"
                     "printf 'TLS_CERT=/etc/brimlet/cert.pem\\nTLS_KEY=/etc/brimlet/key.pem\\n' >> /etc/brimlet/env\n" +
                     restart.script);
        ASSERT_EQ(r.status, 0) << context(r);
        url = "https://127.0.0.1:8787";
        curl = "curl --cacert " + shellQuote(t / "cert.pem");
        ASSERT_TRUE(waitUp()) << context(r);
        EXPECT_EQ(upload(tok), "200");
        r = box.exec("journalctl -u brimlet -n 4 --no-pager");
        EXPECT_NE(r.out.find("listening on https://127.0.0.1:8787\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("readable"), std::string::npos) << r.out;
    } else {
        std::cout << "HTTPS left out: " << why << "\n";
    }

    // Removal stops the server; a purge removes the settings and the
    // enablement, and keeps the received files and the token.
    r = box.exec("apt-get remove -y -qq brimlet >/dev/null 2>&1; systemctl is-active brimlet || true");
    EXPECT_EQ(r.out, "inactive\n") << r.out;
    EXPECT_NE(box.onLoopback(curl + " -s " + url + "/").out, "ok") << "a server runs on without its package";
    r = box.exec("apt-get purge -y -qq brimlet >/dev/null 2>&1; ls /etc/systemd/system/multi-user.target.wants");
    EXPECT_EQ(r.out.find("brimlet"), std::string::npos) << r.out;
    EXPECT_FALSE(exists(root + "/etc/brimlet/env"));
    EXPECT_EQ(chomp(run("sed -n 's/^AUTH_TOKEN=//p' " + shellQuote(tokenFile)).out), tok);
    EXPECT_TRUE(readFile(root + "/var/lib/brimlet/Drops/big.bin") == content);
    std::cout << "whole test: " << seconds() << " s\n";
}
