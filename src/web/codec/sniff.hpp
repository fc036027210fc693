// Content sniffing: the MIME type of data whose type is unknown, from its
// first bytes (at most 512 are looked at), after the WHATWG MIME Sniffing
// Standard's rules for an unknown type.
#pragma once

#include <string_view>

namespace web {

constexpr std::size_t kSniffLen = 512;

std::string_view sniffContentType(std::string_view data);

} // namespace web
