// Start-up settings from the environment.
#pragma once

#include "web/net/tlscontext.hpp"

#include <array>
#include <expected>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The variable's value when it is set and not empty, else def.
std::string env(const char* key, const std::string& def);

// SEND_PAGE, as env() gives it: "" (unset or empty) is off, "1" on; any
// other value fails with the log line that says which values it takes.
std::expected<bool, std::string> sendPageSetting(const std::string& value);

// Whether HOST is an address of every interface ("0.0.0.0", "::", "[::]"),
// which no client can open: the address to show is then lanAddress().
bool isAnyAddress(const std::string& host);

// The send page's address for a phone's camera, with the token in its
// fragment, percent-encoded: "BASE/send#token=TOKEN" (BASE "http://HOST:PORT").
std::string sendPageUrl(const std::string& base, const std::string& token);

// Creates the directory and each missing parent with mode 0755 less the
// umask; a directory that exists keeps its mode. The outcome is not looked
// at: what then cannot be used fails where it is used, with its own message.
void makeDirs(const std::string& path);

// One address of a network interface as the enumeration reports it.
struct InterfaceAddress {
    bool hasNetmask = false; // an interface network: an address with its mask
    int family = 0;          // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{}; // 4 bytes for AF_INET, 16 for AF_INET6
};

// The address to advertise among the given ones: the first in
// 192.168.0.0/16, else the first in 10.0.0.0/8 or 172.16.0.0/12, else
// "127.0.0.1".
std::string chooseLanAddress(std::span<const InterfaceAddress> addresses);
// chooseLanAddress over the machine's interfaces ("127.0.0.1" when they
// cannot be enumerated).
std::string lanAddress();

// HTTPS from TLS_CERT and TLS_KEY (the paths of the certificate and the key
// files), which are given both or neither: the loaded setup, or the one log
// line that says which setting is at fault and why.
std::expected<web::TlsSetup, std::string> loadTlsFiles(const std::string& certPath, const std::string& keyPath);
// The line that says how files are sent over HTTPS on this machine.
std::string tlsSendPath();
