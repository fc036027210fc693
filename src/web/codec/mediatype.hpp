// Header values of the form "value; name=param; ..." as Content-Type and
// Content-Disposition carry them:
//
//   value     = type "/" subtype      (Content-Type)
//             | token                 (Content-Disposition)
//   params    = *( OWS ";" OWS [ name "=" ( token | quoted-string ) ] )
//
// The value and the parameter names are folded to lower case; a parameter
// value is kept byte for byte. Inside a quoted string a backslash escapes only
// '"' and '\\': any other backslash is an ordinary byte, so a path such as
// "C:\dir\a.txt" sent unescaped survives whole. Encoded parameters
// (name*=charset'lang'%XX, and continuations name*0, name*1*, ...) are
// decoded and take the place of the plain form of the same name; charsets
// other than UTF-8, US-ASCII and ISO-8859-1 (converted to UTF-8) are dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct MediaType {
    std::string value; // "multipart/form-data", "form-data", in lower case
    std::vector<std::pair<std::string, std::string>> params; // names in lower case, each once

    // The parameter's value, if present (the name in lower case).
    std::optional<std::string_view> param(std::string_view name) const;
};

// A Content-Type value: "type/subtype" and parameters.
std::expected<MediaType, std::string> parseMediaType(std::string_view header);
// A Content-Disposition value: a single token and parameters.
std::expected<MediaType, std::string> parseDisposition(std::string_view header);

} // namespace web
