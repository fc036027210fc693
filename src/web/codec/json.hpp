// JSON text: strings, for replies that name what a client sent.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends s as a JSON string: '"' and '\' escaped, control characters as
// \b \f \n \r \t or \u00XX, everything else unchanged. A byte that begins
// no valid UTF-8 sequence (overlong, a surrogate, beyond U+10FFFF, cut short)
// becomes \ufffd, so the text stays valid JSON whatever the bytes.
void appendJsonString(std::string& out, std::string_view s);

} // namespace web
