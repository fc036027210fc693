// Network addresses as text: "host:port", an IPv6 literal in brackets.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace web {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port" the way an address with an optional bracketed IPv6
// literal is split: "[::1]:80" gives "::1" and "80"; "::1:80" is refused.
std::expected<HostPort, std::string> splitHostPort(std::string_view address);

// The address of "ip:port" without the port: "192.0.2.1:5000" -> "192.0.2.1",
// "[::1]:80" -> "::1". Anything else is returned whole.
std::string_view hostOf(std::string_view remote);

} // namespace web
