// Installation: the tree that `cmake --install` lays out, the Debian package
// that cpack makes (its files and its dependencies against what the binary
// really links), the systemd user unit as systemd-analyze reads it, and the
// man page as man renders it.
#include "debian_packages.hpp"
#include "readme_blocks.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <set>
#include <sys/stat.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The command's standard output and error together, and its status.
CommandResult runAll(const std::string& command) { return run("(" + command + ") 2>&1"); }

// The value of a unit's key (its first line of it).
std::string unitValue(const std::string& unit, const std::string& key) {
    std::smatch m;
    const std::string text = readFile(unit);
    if (!std::regex_search(text, m, std::regex("\\n" + key + "=([^\\n]*)"))) return {};
    return m[1];
}

// The environment variables that the server reads: every env("NAME", ...)
// and getenv("NAME") in its sources.
std::set<std::string> variablesRead() {
    std::set<std::string> names;
    const std::regex use(R"re(\b(?:env|getenv)\("([A-Z_]+)")re");
    for (const auto& e : fs::recursive_directory_iterator(sourceDir() + "/src")) {
        if (!e.is_regular_file()) continue;
        const std::string text = readFile(e.path().string());
        for (std::sregex_iterator it(text.begin(), text.end(), use), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

} // namespace

// A plain install under a prefix, and a staged one (DESTDIR) for /usr: the
// same files, and units whose ExecStart and settings file name their final
// places, never the staging directory. The prefix /usr puts the settings in
// the system's /etc; any other prefix keeps them in its own etc.
TEST(Install, TreeUnderPrefixAndStaged) {
    struct Case {
        std::string name;
        bool staged;
    };
    for (const Case& c : {Case{"prefix", false}, Case{"destdir", true}}) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string prefix = c.staged ? "/usr" : t / "inst";
        const std::string root = c.staged ? t.path() + prefix : prefix;
        const std::string etc = c.staged ? "/etc" : prefix + "/etc";
        const std::string stagedEtc = c.staged ? t.path() + etc : etc;
        const std::string cmd = (c.staged ? "DESTDIR=" + shellQuote(t.path()) + " " : std::string()) +
                                "cmake --install " + shellQuote(buildDir()) + " --prefix " + shellQuote(prefix);
        auto r = runAll(cmd);
        ASSERT_EQ(r.status, 0) << r.out;

        std::set<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(t.path()))
            if (!e.is_directory()) files.insert(e.path().string().substr(t.path().size()));
        const std::string under = c.staged ? prefix : prefix.substr(t.path().size());
        const std::string etcUnder = c.staged ? etc : etc.substr(t.path().size());
        EXPECT_EQ(files, (std::set<std::string>{
                             under + "/bin/brimlet", under + "/share/man/man1/brimlet.1.gz",
                             under + "/lib/systemd/user/brimlet.service", under + "/lib/systemd/system/brimlet.service",
                             under + "/lib/sysusers.d/brimlet.conf", etcUnder + "/brimlet/env",
                             under + "/share/doc/brimlet/README.md", under + "/share/doc/brimlet/copyright",
                             under + "/share/doc/brimlet/changelog.gz"}));

        struct stat st{};
        ASSERT_EQ(::stat((root + "/bin/brimlet").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(readFile(root + "/bin/brimlet"), readFile(BRIMLET_BINARY));

        auto man = run("gzip -dc " + shellQuote(root + "/share/man/man1/brimlet.1.gz"));
        EXPECT_EQ(man.status, 0);
        EXPECT_EQ(man.out, readFile(sourceDir() + "/man/brimlet.1"));

        for (const char* kind : {"user", "system"}) {
            SCOPED_TRACE(kind);
            const std::string unit = root + "/lib/systemd/" + kind + "/brimlet.service";
            ASSERT_TRUE(exists(unit));
            EXPECT_EQ(unitValue(unit, "ExecStart"), prefix + "/bin/brimlet");
        }
        EXPECT_EQ(unitValue(root + "/lib/systemd/system/brimlet.service", "EnvironmentFile"), "-" + etc + "/brimlet/env");
        EXPECT_EQ(readFile(stagedEtc + "/brimlet/env"), readFile(sourceDir() + "/packaging/env"));
        EXPECT_EQ(readFile(root + "/share/doc/brimlet/README.md"), readFile(sourceDir() + "/README.md"));
    }
}

// systemd reads the installed units without a complaint: syntax, known keys,
// an executable ExecStart and the man page that Documentation= names; the
// user unit for both managers, the system unit for the system's. And the
// system unit's sandbox scores as its comments promise: an exposure of 2.0
// ("OK") at most.
TEST(Install, UnitsPassSystemdAnalyze) {
    if (auto why = ensureProgram("systemd-analyze", "systemd"); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensureProgram("man", "man-db"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    const std::string prefix = t / "inst";
    auto r = runAll("cmake --install " + shellQuote(buildDir()) + " --prefix " + shellQuote(prefix));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string runtime = t / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string userUnit = prefix + "/lib/systemd/user/brimlet.service";
    const std::string systemUnit = prefix + "/lib/systemd/system/brimlet.service";
    for (auto [unit, manager] : {std::pair{userUnit, "--user"}, {userUnit, "--system"}, {systemUnit, "--system"}}) {
        SCOPED_TRACE(unit + " " + manager);
        auto v = runAll("cd " + shellQuote(t.path()) + " && MANPATH=" + shellQuote(prefix + "/share/man:") +
                        " XDG_RUNTIME_DIR=" + shellQuote(runtime) + " systemd-analyze verify " + manager + " " +
                        shellQuote(unit));
        EXPECT_EQ(v.status, 0) << v.out;
        // Unknown keys and bad values are only warnings: any output is a fault.
        EXPECT_EQ(v.out, "");
    }

    // Scored on the unit file as installed under /usr, in a root of its own.
    const std::string root = t / "root";
    r = runAll("DESTDIR=" + shellQuote(root) + " cmake --install " + shellQuote(buildDir()) + " --prefix /usr");
    ASSERT_EQ(r.status, 0) << r.out;
    auto score = runAll("systemd-analyze security --offline=yes --root=" + shellQuote(root) + " brimlet.service");
    std::smatch level;
    ASSERT_TRUE(std::regex_search(score.out, level, std::regex("Overall exposure level for brimlet.service: ([0-9.]+)")))
        << score.out;
    std::cout << "systemd-analyze security --offline=yes: " << level[0] << "\n";
    EXPECT_LE(std::stod(level[1]), 2.0) << score.out;
}

// The package holds exactly the installed files under /usr, and depends on
// exactly the packages that own the libraries the binary links.
TEST(Install, DebianPackage) {
    if (auto why = ensureProgram("dpkg-shlibdeps", "dpkg-dev"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    const Package package = makePackage(t.path());
    ASSERT_FALSE(package.deb.empty()) << package.log;
    const std::string& deb = package.deb;
    const std::string arch = debianArchitecture(BRIMLET_BINARY);

    auto field = [&](const std::string& name) { return chomp(run("dpkg-deb -f " + shellQuote(deb) + " " + name).out); };
    EXPECT_EQ(field("Package"), "brimlet");
    EXPECT_EQ(field("Version"), "0.1.0");
    EXPECT_EQ(field("Architecture"), arch);

    std::set<std::string> files;
    std::istringstream listing(run("dpkg-deb --fsys-tarfile " + shellQuote(deb) + " | tar -t").out);
    for (std::string line; std::getline(listing, line);)
        if (!line.ends_with("/")) files.insert(line);
    EXPECT_EQ(files, (std::set<std::string>{"./usr/bin/brimlet", "./usr/lib/systemd/user/brimlet.service",
                                            "./usr/lib/systemd/system/brimlet.service", "./usr/lib/sysusers.d/brimlet.conf",
                                            "./etc/brimlet/env", "./usr/share/doc/brimlet/README.md",
                                            "./usr/share/doc/brimlet/copyright", "./usr/share/doc/brimlet/changelog.gz",
                                            "./usr/share/man/man1/brimlet.1.gz"}));
    for (const char* kind : {"user", "system"}) {
        auto unit = run("dpkg-deb --fsys-tarfile " + shellQuote(deb) + " | tar -xO ./usr/lib/systemd/" + kind + "/brimlet.service");
        EXPECT_NE(unit.out.find("\nExecStart=/usr/bin/brimlet\n"), std::string::npos) << kind << ":\n" << unit.out;
    }
    // The settings file is a conffile, so that an upgrade keeps what the
    // administrator wrote in it.
    TempDir control;
    ASSERT_EQ(run("dpkg-deb -e " + shellQuote(deb) + " " + shellQuote(control.path())).status, 0);
    EXPECT_EQ(readFile(control / "conffiles"), "/etc/brimlet/env\n");

    const std::string dependsField = field("Depends");
    const auto names = dependsNames(dependsField);
    const std::set<std::string> depends(names.begin(), names.end());
    // What the binary links, by the packages that own those libraries: the
    // loader's list, as ldd prints it (ldd knows only this machine's loaders).
    std::set<std::string> linked;
    auto libs = run("LD_TRACE_LOADED_OBJECTS=1 " + shellWords(binaryCommand()) + " | awk '$3 ~ /^\\// {print $3}'");
    std::istringstream paths(libs.out);
    for (std::string lib; std::getline(paths, lib);) {
        const std::string real = fs::canonical(lib).string();
        auto owner = run("dpkg -S " + shellQuote(real) + " 2>/dev/null || dpkg -S " + shellQuote(lib));
        std::string pkg = owner.out.substr(0, owner.out.find(':'));
        ASSERT_FALSE(pkg.empty()) << "no package owns " << lib;
        linked.insert(pkg);
    }
    EXPECT_EQ(depends, linked) << "Depends: " << dependsField << "\nlinked:\n" << libs.out;
    EXPECT_EQ(dependsField.find("boost"), std::string::npos) << dependsField;
}

// The package unpacked into a root of its own beside the packages its
// Depends names and theirs (as this machine has them installed for the
// package's architecture), and nothing else: the installed binary starts
// there and serves a health check, an upload and its download. The server
// runs chrooted, so that no file outside the root can stand in for a
// library the package forgot to depend on.
TEST(Install, PackageServesFromARootOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
    if (auto why = ensureProgram("dpkg-shlibdeps", "dpkg-dev"); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensureProgram("curl", "curl"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    const Package package = makePackage(t.path());
    ASSERT_FALSE(package.deb.empty()) << package.log;
    const std::string root = t / "root";
    auto r = runAll("dpkg-deb -x " + shellQuote(package.deb) + " " + shellQuote(root));
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string arch = debianArchitecture(BRIMLET_BINARY);
    std::vector<std::string> todo = dependsNames(chomp(run("dpkg-deb -f " + shellQuote(package.deb) + " Depends").out));
    std::set<std::string> copied;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (!copied.insert(name).second) continue;
        // Libraries are "Multi-Arch: same", named with the architecture;
        // packages for all architectures are not.
        std::string installed = name + ":" + arch;
        if (run("dpkg-query -L " + shellQuote(installed) + " >/dev/null 2>&1").status != 0) installed = name;
        ASSERT_EQ(run("dpkg-query -L " + shellQuote(installed) + " >/dev/null 2>&1").status, 0)
            << name << " is not installed here for " << arch;
        auto copy = runAll("dpkg-query -L " + shellQuote(installed) +
                           " | while read -r f; do [ -d \"$f\" ] || echo \"${f#/}\"; done"
                           " | tar -C / -cf - --no-recursion -T - | tar -C " + shellQuote(root) + " -xf -");
        ASSERT_EQ(copy.status, 0) << installed << ": " << copy.out;
        for (auto& more : dependsNames(chomp(run("dpkg-query -W -f '${Pre-Depends}, ${Depends}' " + shellQuote(installed)).out)))
            todo.push_back(more);
    }

    // Where the kernel cannot run the package's programs, the emulator
    // (a static binary) goes into the root too.
    std::vector<std::string> command = {"chroot", root};
    if (!emulator().empty()) {
        fs::copy_file(emulator()[0], root + "/emulator");
        command.push_back("/emulator");
    }
    command.push_back("/usr/bin/brimlet");
    fs::create_directories(root + "/home/me");
    fs::create_directories(root + "/tmp");
    const std::string content = [] {
        std::string s;
        for (std::uint32_t x = 7; s.size() < 3u << 20;) s.push_back(char((x = x * 1103515245u + 12345u) >> 24));
        return s;
    }();
    writeFile(t / "photo.jpg", content);
    const std::string port = std::to_string(freePort());
    const std::string url = "http://127.0.0.1:" + port;
    const std::string script =
        "cd " + shellQuote(t.path()) + "\n"
        "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/home/me HOST=127.0.0.1 PORT=" + port + " AUTH_TOKEN=t " +
        shellWords(command) + " 2>server.log &\n"
        "pid=$!\n"
        "for i in $(seq 400); do kill -0 $pid || break; curl -sf " + url + "/ >/dev/null && break; sleep 0.05; done\n"
        "echo \"@@health $(curl -s " + url + "/)\"\n"
        "echo \"@@upload $(curl -s -H 'X-Auth: t' -F file=@photo.jpg " + url + "/upload)\"\n"
        "curl -s -o fetched.jpg '" + url + "/download?name=photo.jpg'\n"
        "kill $pid; wait $pid\n"
        "cat server.log\n";
    r = runAll("bash -c " + shellQuote(script));
    EXPECT_NE(r.out.find("@@health ok\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@@upload {\"saved\":\"photo.jpg\"}\n"), std::string::npos) << r.out;
    EXPECT_TRUE(readFile(root + "/home/me/Drops/photo.jpg") == content) << r.out;
    EXPECT_TRUE(readFile(t / "fetched.jpg") == content) << r.out;
}

// lintian finds nothing in the package: no error and no warning, but for
// the maintainer's address while the build names none (BRIMLET_MAINTAINER's
// default, at localhost), which it reports in the Maintainer field and the
// changelog's signature.
TEST(Install, PackagePassesLintian) {
    if (auto why = ensureProgram("dpkg-shlibdeps", "dpkg-dev"); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensureProgram("lintian", "lintian"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    const Package package = makePackage(t.path());
    ASSERT_FALSE(package.deb.empty()) << package.log;
    const std::string maintainer = chomp(run("dpkg-deb -f " + shellQuote(package.deb) + " Maintainer").out);
    std::smatch address;
    ASSERT_TRUE(std::regex_search(maintainer, address, std::regex("<([^@>]+@([^>]+))>$"))) << maintainer;
    std::set<std::string> allowed;
    if (address[2] == "localhost") allowed = {"bogus-mail-host", "bogus-mail-host-in-debian-changelog"};

    auto lint = run("lintian " + shellQuote(package.deb) + " 2>" + shellQuote(t / "lintian.err"));
    std::cout << "lintian " << fs::path(package.deb).filename().string() << ":\n" << lint.out;
    // A tag line: "E: brimlet: tag details"; E and W are shown by default.
    std::set<std::string> tags;
    std::istringstream lines(lint.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex("^[EW]: brimlet: (\\S+)"))) continue;
        tags.insert(m[1]);
        if (allowed.count(m[1])) {
            EXPECT_NE(line.find(address[1].str()), std::string::npos) << line;
        }
    }
    EXPECT_EQ(tags, allowed) << lint.out << readFile(t / "lintian.err");
}

// The system service's settings file, as installed: every variable that the
// server reads is there commented out, so that the file changes nothing
// until the administrator says so, and none is left unexplained; HOME, which
// the unit sets, is only mentioned. The send page's switch is there too.
TEST(Install, SettingsFileNamesEverySettingCommentedOut) {
    const std::string text = readFile(sourceDir() + "/packaging/env");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.empty() || line.starts_with("#")) << "a setting in force: " << line;
    std::set<std::string> vars = variablesRead();
    vars.erase("HOME");
    vars.insert("SEND_PAGE");
    for (const std::string& var : vars) {
        const auto at = text.find("\n#" + var + "=");
        ASSERT_NE(at, std::string::npos) << var << " is not in the settings file";
        // Its explanation: the comment lines just above it.
        const auto paragraph = text.rfind("\n\n", at);
        EXPECT_GT(at - (paragraph == std::string::npos ? 0 : paragraph), 40u) << var << " is not explained";
    }
    EXPECT_NE(text.find("HOME"), std::string::npos);
    EXPECT_NE(text.find("SEND_PAGE=1: serve a page at /send from which a phone's browser sends\n# files"),
              std::string::npos);
}

// The man page renders without a warning, in the source tree and installed,
// and documents every variable the server reads, with its default.
TEST(Install, ManPageRendersAndDocumentsEveryVariable) {
    if (auto why = ensureProgram("man", "man-db"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    auto r = runAll("cmake --install " + shellQuote(buildDir()) + " --prefix " + shellQuote(t / "inst"));
    ASSERT_EQ(r.status, 0) << r.out;
    // The installed page is the source page compressed.
    auto installed = run("gzip -dc " + shellQuote(t / "inst/share/man/man1/brimlet.1.gz"));
    EXPECT_EQ(installed.out, readFile(sourceDir() + "/man/brimlet.1"));
    for (const std::string& file : {sourceDir() + "/man/brimlet.1", t / "inst/share/man/man1/brimlet.1.gz"}) {
        SCOPED_TRACE(file);
        const std::string errors = t / "errors";
        auto m = run("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l " + shellQuote(file) + " 2>" + shellQuote(errors));
        EXPECT_EQ(m.status, 0);
        EXPECT_EQ(readFile(errors), "");
        EXPECT_NE(m.out.find("BRIMLET(1)"), std::string::npos) << m.out;
    }
    const std::string page =
        run("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + shellQuote(sourceDir() + "/man/brimlet.1") + " 2>/dev/null").out;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "HTTP ROUTES", "EXIT STATUS",
                                "SECURITY", "SEE ALSO"})
        EXPECT_NE(page.find(std::string("\n") + section + "\n"), std::string::npos) << section;

    // Each variable is a tag of the ENVIRONMENT section whose paragraph says
    // its default. Tags stand at the section's indent, their text further in.
    std::map<std::string, std::string> entries;
    {
        const auto from = page.find("\nENVIRONMENT\n"), to = page.find("\nFILES\n");
        ASSERT_LT(from, to);
        std::istringstream lines(page.substr(from, to - from));
        std::string tag;
        const std::regex tagLine("^ {7}(\\S+)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, tagLine)) tag = m[1];
            entries[tag] += line + "\n";
        }
    }
    const std::set<std::string> vars = variablesRead();
    EXPECT_TRUE(vars.count("DROP_DIR")) << "the variable scan finds nothing";
    const std::string readme = readFile(sourceDir() + "/README.md");
    for (const std::string& var : vars) {
        EXPECT_NE(entries[var].find("Default:"), std::string::npos) << var << " is not documented with its default";
        EXPECT_NE(readme.find("| `" + var + "` |"), std::string::npos) << var << " is missing from the README's settings table";
    }
    for (const char* route : {"GET /", "POST /upload", "GET /files", "GET /download"})
        EXPECT_NE(page.find(route), std::string::npos) << route;
    EXPECT_NE(page.find("curl http://HOST:PORT/files"), std::string::npos);
}
