/*
 * Reads start-up settings and the machine's addresses into plain values, and keeps no state
 * between calls. A setting that can be wrong comes back as std::expected, its error a finished
 * message that names the variable. The address to show is found in two steps: lanAddress copies
 * the system's interface list into InterfaceAddress values, and chooseLanAddress picks from them
 * without any system call.
 */
#include "config.hpp"

#include "web/codec/escape.hpp"

#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <vector>

std::string env(const char* key, const std::string& def) {
    const char* v = std::getenv(key);
    if (v == nullptr || *v == '\0') return def;
    return v;
}

std::expected<bool, std::string> sendPageSetting(const std::string& value) {
    if (value.empty()) return false;
    if (value == "1") return true;
    return std::unexpected(std::string("SEND_PAGE takes 1 (the send page on) or nothing (unset or empty: off)"));
}

bool isAnyAddress(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

std::string sendPageUrl(const std::string& base, const std::string& token) {
    std::string url = base + "/send#token=";
    // Only the token is escaped. The base goes in as it stands, so one ending in "/" would give
    // "//send".
    web::appendPercentEscape(url, token);
    return url;
}

// The search starts at index 1 so that the leading "/" of an absolute path gives no empty prefix:
// "/a/b" makes "/a", then "/a/b".
void makeDirs(const std::string& path) {
    // Each prefix that ends before a "/", then the whole path: parents first.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        ::mkdir(path.substr(0, end).c_str(), 0755);
        if (end == std::string::npos) return;
    }
}

std::string chooseLanAddress(std::span<const InterfaceAddress> addresses) {
    std::string fallback;
    for (const auto& a : addresses) {
        if (!a.hasNetmask) continue;
        const std::uint8_t* v4 = nullptr;
        if (a.family == AF_INET) {
            v4 = a.bytes.data();
        } else if (a.family == AF_INET6) {
            static constexpr std::uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            if (std::memcmp(a.bytes.data(), loopback6, 16) == 0) continue;
            // An IPv4-mapped address (::ffff:a.b.c.d) carries its IPv4 address in the last four
            // bytes and is judged by them; other IPv6 addresses are passed over.
            static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
            if (std::memcmp(a.bytes.data(), mapped, 12) != 0) continue;
            v4 = a.bytes.data() + 12;
        } else {
            continue;
        }
        if (v4[0] == 127) continue;
        std::string text = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
                           std::to_string(v4[3]);
        if (v4[0] == 192 && v4[1] == 168) return text;
        if (fallback.empty() && (v4[0] == 10 || (v4[0] == 172 && v4[1] >= 16 && v4[1] <= 31))) fallback = text;
    }
    return fallback.empty() ? "127.0.0.1" : fallback;
}

std::string lanAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return "127.0.0.1";
    std::vector<InterfaceAddress> addresses;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceAddress a;
        // An interface may have no address; its default entry has no netmask, so chooseLanAddress
        // skips it.
        if (i->ifa_addr == nullptr) {
            addresses.push_back(a);
            continue;
        }
        a.family = i->ifa_addr->sa_family;
        a.hasNetmask = i->ifa_netmask != nullptr;
        if (a.family == AF_INET)
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        else if (a.family == AF_INET6)
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        else
            a.hasNetmask = false; // link-layer entries are no interface networks
        // The entry holds copied bytes, not pointers into the list, so it outlives freeifaddrs.
        addresses.push_back(a);
    }
    ::freeifaddrs(list);
    return chooseLanAddress(addresses);
}

std::expected<web::TlsSetup, std::string> loadTlsFiles(const std::string& certPath, const std::string& keyPath) {
    // Two empty paths also end here, so call this only when at least one is set.
    if (certPath.empty()) return std::unexpected(std::string("TLS_KEY is set but TLS_CERT is not: HTTPS needs both"));
    if (keyPath.empty()) return std::unexpected(std::string("TLS_CERT is set but TLS_KEY is not: HTTPS needs both"));
    auto tls = web::loadTls(certPath, keyPath);
    if (!tls) return std::unexpected((tls.error().key ? "TLS_KEY: " : "TLS_CERT: ") + tls.error().text);
    return *tls;
}

std::string tlsSendPath() {
    if (web::kernelTlsAvailable()) return "tls: files are sent by kernel TLS";
    return "tls: files are encrypted in user space (this kernel has no TLS)";
}
