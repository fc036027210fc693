/*
 * Separates host and port in address text. splitHostPort is strict and gives the reason for a
 * refusal, while hostOf falls back to the whole input and returns a view into it, valid only as
 * long as that text. Neither checks that the port is a number.
 */
#include "web/codec/address.hpp"

namespace web {

std::expected<HostPort, std::string> splitHostPort(std::string_view address) {
    const std::string a(address);
    auto fail = [&](std::string_view why) {
        return std::unexpected("address " + a + ": " + std::string(why));
    };
    if (!address.empty() && address[0] == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 == address.size()) return fail("missing port in address");
        if (address[close + 1] != ':') return fail("missing port in address");
        // In "[::1]:80" close is 4, so the host is the 3 characters from 1 and the port starts at
        // 6.
        std::string_view host = address.substr(1, close - 1);
        std::string_view port = address.substr(close + 2);
        if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
            return fail("unexpected '[' in address");
        if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
        return HostPort{std::string(host), std::string(port)};
    }
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (address.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
    // Empty parts pass: ":80" gives an empty host and port "80".
    return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::string_view hostOf(std::string_view remote) {
    if (remote.starts_with('[')) {
        auto close = remote.find(']');
        return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
    }
    auto colon = remote.rfind(':');
    // A second colon means a bare IPv6 address, whose last group must not be cut off as a port.
    if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
    return remote.substr(0, colon);
}

} // namespace web
