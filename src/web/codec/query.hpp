// Form-encoded query strings: parsing and unescaping.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

struct ParsedQuery {
    QueryValues values;       // the pairs that parsed, in order
    std::optional<std::string> error; // the first failure, if any
};

// Splits at "&", each pair at its first "=", decoding "+" and "%XX". A pair
// holding ";" or a malformed escape is skipped; the first such failure is
// kept as "invalid semicolon separator in query" or
// "invalid URL escape \"%zz\"".
ParsedQuery parseQuery(std::string_view raw);
// The first value of the key, or "".
std::string queryValue(const QueryValues& values, std::string_view key);

enum class Unescape { Query, PathSegment };
// Decodes "%XX" (and "+" to a blank in Query mode); the failure text names the
// faulty escape as parseQuery does.
std::expected<std::string, std::string> unescape(std::string_view s, Unescape mode);

} // namespace web
