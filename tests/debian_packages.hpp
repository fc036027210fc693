// Debian packages: those that a test needs at run time, found on the
// machine or installed with apt-get when the test runs as root; and the
// package that cpack makes from this build tree.
#pragma once

#include "support/testing.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace testing_support {

// Whether the program is on PATH.
inline bool onPath(const std::string& program) {
    return run("command -v " + shellQuote(program) + " >/dev/null 2>&1").status == 0;
}

// Makes program available, installing package when it is missing. Returns
// the empty string when it is there, else why it cannot be (for a skip).
// apt-get waits for the package database when another test holds it.
inline std::string ensureProgram(const std::string& program, const std::string& package) {
    if (onPath(program)) return {};
    if (::geteuid() != 0)
        return program + " is missing and only root can install it: sudo apt-get install -y " + package;
    const std::string apt = "DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq ";
    run(apt + "install -y --no-install-recommends " + shellQuote(package) + " </dev/null >/dev/null 2>&1 || (" + apt +
        "update </dev/null >/dev/null 2>&1 && " + apt + "install -y --no-install-recommends " + shellQuote(package) +
        " </dev/null >/dev/null 2>&1)");
    if (onPath(program)) return {};
    return "apt-get could not install " + package + " (no package source reachable?), so " + program +
           " is missing";
}

// The build tree that the tests' server comes from.
inline std::string buildDir() { return std::filesystem::path(BRIMLET_BINARY).parent_path().string(); }

// The Debian architecture of a program, from its ELF header's machine:
// what its package must be built for, whatever machine builds it. Machines
// not named here are taken to be this machine's.
inline std::string debianArchitecture(const std::string& program) {
    unsigned char header[20] = {};
    std::ifstream(program, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof header);
    const unsigned machine = header[18] | unsigned(header[19]) << 8;
    if (machine == 62) return "amd64";
    if (machine == 183) return "arm64";
    std::string arch = run("dpkg --print-architecture").out;
    while (!arch.empty() && arch.back() == '\n') arch.pop_back();
    return arch;
}

// The Debian package made from the build tree into dir; empty when cpack
// made none, with what it said. cpack installs from the build tree, which
// the tests that call this share: they hold ctest's lock on it.
struct Package {
    std::string deb;
    std::string log;
};
inline Package makePackage(const std::string& dir) {
    auto r = run("(cd " + shellQuote(dir) + " && cpack --config " + shellQuote(buildDir() + "/CPackConfig.cmake") +
                 " -B " + shellQuote(dir) + ") 2>&1");
    const std::string deb = dir + "/brimlet_0.1.0_" + debianArchitecture(BRIMLET_BINARY) + ".deb";
    return {r.status == 0 && exists(deb) ? deb : std::string(), r.out};
}

// The package names of a Depends field, "libc6 (>= 2.36), a | b, ..." ->
// libc6, a, ...: the first of each set of alternatives.
inline std::vector<std::string> dependsNames(const std::string& field) {
    std::vector<std::string> names;
    const std::regex name(R"re((?:^|,\s*)([a-z0-9][a-z0-9.+-]*))re");
    for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
}

} // namespace testing_support
