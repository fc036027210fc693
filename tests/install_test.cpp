// Installation: the tree that `cmake --install` lays out, the Debian package
// that cpack makes (its files and its dependencies against what the binary
// really links), the systemd user unit as systemd-analyze reads it, and the
// man page as man renders it.
#include "debian_packages.hpp"
#include "readme_blocks.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <regex>
#include <set>
#include <sys/stat.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string buildDir() { return fs::path(BRIMLET_BINARY).parent_path().string(); }

// The command's standard output and error together, and its status.
CommandResult runAll(const std::string& command) { return run("(" + command + ") 2>&1"); }

std::string unitExecStart(const std::string& unit) {
    std::smatch m;
    const std::string text = readFile(unit);
    if (!std::regex_search(text, m, std::regex("\\nExecStart=([^\\n]*)"))) return {};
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
// same four files, and a unit whose ExecStart names the binary at its final
// place, never the staging directory.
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
        const std::string cmd = (c.staged ? "DESTDIR=" + shellQuote(t.path()) + " " : std::string()) +
                                "cmake --install " + shellQuote(buildDir()) + " --prefix " + shellQuote(prefix);
        auto r = runAll(cmd);
        ASSERT_EQ(r.status, 0) << r.out;

        struct stat st{};
        ASSERT_EQ(::stat((root + "/bin/brimlet").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(readFile(root + "/bin/brimlet"), readFile(BRIMLET_BINARY));

        auto man = run("gzip -dc " + shellQuote(root + "/share/man/man1/brimlet.1.gz"));
        EXPECT_EQ(man.status, 0);
        EXPECT_EQ(man.out, readFile(sourceDir() + "/man/brimlet.1"));

        const std::string unit = root + "/lib/systemd/user/brimlet.service";
        ASSERT_TRUE(exists(unit));
        EXPECT_EQ(unitExecStart(unit), prefix + "/bin/brimlet");
        EXPECT_EQ(readFile(root + "/share/doc/brimlet/README.md"), readFile(sourceDir() + "/README.md"));
    }
}

// systemd reads the installed unit without a complaint: syntax, known keys,
// an executable ExecStart and the man page that Documentation= names.
TEST(Install, UnitPassesSystemdAnalyzeVerify) {
    if (auto why = ensureProgram("systemd-analyze", "systemd"); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensureProgram("man", "man-db"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    const std::string prefix = t / "inst";
    auto r = runAll("cmake --install " + shellQuote(buildDir()) + " --prefix " + shellQuote(prefix));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string runtime = t / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string unit = prefix + "/lib/systemd/user/brimlet.service";
    for (const char* manager : {"--user", "--system"}) {
        SCOPED_TRACE(manager);
        auto v = runAll("cd " + shellQuote(t.path()) + " && MANPATH=" + shellQuote(prefix + "/share/man:") +
                        " XDG_RUNTIME_DIR=" + shellQuote(runtime) + " systemd-analyze verify " + manager + " " +
                        shellQuote(unit));
        EXPECT_EQ(v.status, 0) << v.out;
        // Unknown keys and bad values are only warnings: any output is a fault.
        EXPECT_EQ(v.out, "");
    }
}

// The package holds exactly the installed files under /usr, and depends on
// exactly the packages that own the libraries the binary links.
TEST(Install, DebianPackage) {
    if (auto why = ensureProgram("dpkg-shlibdeps", "dpkg-dev"); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    auto r = runAll("cd " + shellQuote(t.path()) + " && cpack --config " + shellQuote(buildDir() + "/CPackConfig.cmake") +
                    " -B " + shellQuote(t.path()));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string arch = chomp(run("dpkg --print-architecture").out);
    const std::string deb = t / ("brimlet_0.1.0_" + arch + ".deb");
    ASSERT_TRUE(exists(deb)) << r.out;

    auto field = [&](const std::string& name) { return chomp(run("dpkg-deb -f " + shellQuote(deb) + " " + name).out); };
    EXPECT_EQ(field("Package"), "brimlet");
    EXPECT_EQ(field("Version"), "0.1.0");
    EXPECT_EQ(field("Architecture"), arch);

    std::set<std::string> files;
    std::istringstream listing(run("dpkg-deb --fsys-tarfile " + shellQuote(deb) + " | tar -t").out);
    for (std::string line; std::getline(listing, line);)
        if (!line.ends_with("/")) files.insert(line);
    EXPECT_EQ(files, (std::set<std::string>{"./usr/bin/brimlet", "./usr/lib/systemd/user/brimlet.service",
                                            "./usr/share/doc/brimlet/README.md", "./usr/share/man/man1/brimlet.1.gz"}));
    auto unit = run("dpkg-deb --fsys-tarfile " + shellQuote(deb) + " | tar -xO ./usr/lib/systemd/user/brimlet.service");
    EXPECT_NE(unit.out.find("\nExecStart=/usr/bin/brimlet\n"), std::string::npos) << unit.out;

    // Depends: "libc6 (>= 2.36), libgcc-s1 (>= 3.0), ..." -> the names.
    std::set<std::string> depends;
    const std::string dependsField = field("Depends");
    const std::regex name(R"re((?:^|,\s*)([a-z0-9][a-z0-9.+-]*))re");
    for (std::sregex_iterator it(dependsField.begin(), dependsField.end(), name), end; it != end; ++it)
        depends.insert((*it)[1]);
    // What the binary links, by the packages that own those libraries.
    std::set<std::string> linked;
    auto libs = run("ldd " + shellQuote(BRIMLET_BINARY) + " | awk '$3 ~ /^\\// {print $3}'");
    std::istringstream paths(libs.out);
    for (std::string lib; std::getline(paths, lib);) {
        const std::string real = fs::canonical(lib).string();
        auto owner = run("dpkg -S " + shellQuote(real) + " 2>/dev/null || dpkg -S " + shellQuote(lib));
        std::string pkg = owner.out.substr(0, owner.out.find(':'));
        ASSERT_FALSE(pkg.empty()) << "no package owns " << lib;
        linked.insert(pkg);
    }
    EXPECT_EQ(depends, linked) << "Depends: " << dependsField << "\nldd:\n" << libs.out;
    EXPECT_EQ(dependsField.find("boost"), std::string::npos) << dependsField;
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
