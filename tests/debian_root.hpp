// A fresh Debian 12 root with systemd, booted by systemd-nspawn, for the
// tests that install the package as an administrator would.
//
// The base root is made once per build tree by debootstrap (a minimal
// system, systemd, sudo and the packages the test names) and kept there,
// under a lock, so that every test of a run (and the runs after it) shares
// one download; each boot works on a copy of its own, removed afterwards.
// The container has a network namespace of its own with loopback only:
// what runs in it listens on its own 127.0.0.1, which the test reaches by
// entering that namespace. Nothing in it reaches any other address.
#pragma once

#include "debian_packages.hpp"
#include "readme_blocks.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testing_support {

// The base root with the given packages, or why there is none (for a skip).
struct DebianRoot {
    std::string path;
    std::string skip;
};

inline DebianRoot debianRoot(const std::vector<std::string>& extraPackages) {
    if (::geteuid() != 0) return {{}, "needs root: debootstrap and systemd-nspawn"};
    if (auto why = ensureProgram("debootstrap", "debootstrap"); !why.empty()) return {{}, why};
    std::set<std::string> wanted = {"systemd", "systemd-sysv", "sudo"};
    wanted.insert(extraPackages.begin(), extraPackages.end());
    std::string include;
    for (const auto& p : wanted) include += (include.empty() ? "" : ",") + p;

    // Made under a new name and renamed when complete, so that a half-made
    // root (a run stopped midway) is never taken for one. A root made for
    // other packages is made anew.
    const std::string root = buildDir() + "/debian12-root";
    const std::string script =
        "set -e\n"
        "root=" + shellQuote(root) + " include=" + shellQuote(include) + "\n"
        "[ \"$(cat \"$root.packages\" 2>/dev/null)\" = \"$include\" ] && [ -d \"$root\" ] && exit 0\n"
        "rm -rf \"$root\" \"$root.new\" \"$root.packages\"\n"
        "start=$(date +%s)\n"
        "debootstrap --variant=minbase --include=\"$include\" bookworm \"$root.new\" >\"$root.log\" 2>&1 ||"
        " { tail -5 \"$root.log\"; exit 1; }\n"
        "mv \"$root.new\" \"$root\"\n"
        "echo \"$include\" > \"$root.packages\"\n"
        "echo \"@@made $(( $(date +%s) - start ))\"\n";
    auto r = run("flock " + shellQuote(root + ".lock") + " bash -c " + shellQuote(script) + " 2>&1");
    if (r.status != 0)
        return {{}, "debootstrap could not make a Debian 12 root (no package source reachable?): " + r.out};
    if (auto at = r.out.find("@@made "); at != std::string::npos)
        std::cout << "debootstrap made " << root << " in " << std::stoi(r.out.substr(at + 7)) << " s\n";
    else
        std::cout << "reusing " << root << "\n";
    return {root, {}};
}

// A copy of the base root, booted: systemd runs as its PID 1 until the
// object is destroyed, when it is powered off and the copy removed.
class BootedRoot {
public:
    explicit BootedRoot(const std::string& base) {
        if (auto why = ensureProgram("systemd-nspawn", "systemd-container"); !why.empty()) {
            skip_ = why;
            return;
        }
        if (auto why = ensureProgram("nsenter", "util-linux"); !why.empty()) {
            skip_ = why;
            return;
        }
        std::string tmpl = buildDir() + "/debian12-boot-XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            skip_ = "cannot make a directory in the build tree";
            return;
        }
        dir_ = tmpl;
        root_ = dir_ + "/root";
        if (auto c = run("cp -a --reflink=auto " + shellQuote(base) + " " + shellQuote(root_) + " 2>&1"); c.status != 0) {
            skip_ = "cannot copy the root: " + c.out;
            return;
        }
        // A name of its own that resolves, as an installed system has it
        // (sudo looks it up).
        writeFile(root_ + "/etc/hostname", "brimlet-test\n");
        writeFile(root_ + "/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 brimlet-test\n::1 localhost ip6-localhost ip6-loopback\n");
        // No machine registration and no unit of its own: the host's
        // systemd (where there is one) is not asked for anything.
        const std::string name = "brimlet-test-" + std::to_string(::getpid());
        auto started = run("systemd-nspawn --quiet --boot --private-network --register=no --keep-unit --console=pipe"
                           " -M " + name + " -D " + shellQuote(root_) + " </dev/null >" + shellQuote(log()) +
                           " 2>&1 & echo $!");
        nspawn_ = std::atoi(started.out.c_str());
        // The container's PID 1 is nspawn's child; it is up when systemd says so.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        std::string state;
        while (std::chrono::steady_clock::now() < deadline && nspawn_ > 0 && ::kill(nspawn_, 0) == 0) {
            leader_ = childOf(nspawn_);
            if (leader_ > 0) {
                state = chomp(run(enter("-a") + " systemctl is-system-running 2>/dev/null").out);
                if (state == "running" || state == "degraded") break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (state == "degraded")
            std::cout << "the booted root is degraded:\n" << exec("systemctl --failed --no-pager").out;
        if (state != "running" && state != "degraded")
            skip_ = "systemd-nspawn could not boot a Debian 12 root here (state '" + state + "'): " + readFile(log());
    }
    ~BootedRoot() {
        if (nspawn_ > 0) {
            // SIGTERM: nspawn asks the container's systemd to power off.
            ::kill(nspawn_, SIGTERM);
            for (int i = 0; i < 300 && ::kill(nspawn_, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::kill(nspawn_, 0) == 0) {
                if (leader_ > 0) ::kill(leader_, SIGKILL);
                ::kill(nspawn_, SIGKILL);
            }
            run("while kill -0 " + std::to_string(nspawn_) + " 2>/dev/null; do sleep 0.1; done");
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    BootedRoot(const BootedRoot&) = delete;
    BootedRoot& operator=(const BootedRoot&) = delete;

    // Why it did not boot, empty when it runs.
    const std::string& skip() const { return skip_; }
    // The root's files, as the host sees them.
    const std::string& root() const { return root_; }
    std::string log() const { return dir_ + "/nspawn.log"; }

    // Runs a bash script as root inside (all of the container's namespaces),
    // in /root, with a login's plain environment. Output and errors together.
    CommandResult exec(const std::string& script) const {
        return run(enter("-a") + " env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root"
                   " LANG=C.UTF-8 bash -e -c " + shellQuote("cd /root\n" + script) + " 2>&1");
    }
    // Runs a command of this machine in the container's network namespace
    // only: its own loopback, and nothing else. Standard output only.
    CommandResult onLoopback(const std::string& command) const {
        return run(enter("-n") + " " + command);
    }

private:
    // A child process of parent, from /proc, or -1.
    static pid_t childOf(pid_t parent) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            const std::string stat = readFile(it->path().string() + "/stat");
            // "pid (comm) state ppid ...": the name may hold blanks, never ") ".
            const auto close = stat.rfind(") ");
            if (close == std::string::npos) continue;
            int ppid = -1;
            if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent)
                return std::atoi(it->path().filename().c_str());
        }
        return -1;
    }

    std::string enter(const std::string& namespaces) const {
        return "nsenter -t " + std::to_string(leader_) + " " + namespaces;
    }

    std::string skip_, dir_, root_;
    pid_t nspawn_ = -1, leader_ = -1;
};

} // namespace testing_support
