// Debian packages that a test needs at run time: found on the machine, or
// installed with apt-get when the test runs as root.
#pragma once

#include "support/testing.hpp"

#include <string>
#include <unistd.h>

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

} // namespace testing_support
