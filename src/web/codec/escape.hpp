// Escaping for query values and HTML text.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Letters, digits, "-", ".", "_", "~" stay; a blank becomes "+"; every other
// byte becomes "%XX" in upper-case hexadecimal.
std::string queryEscape(std::string_view s);
void appendQueryEscape(std::string& out, std::string_view s);
// The same but a blank too becomes "%20": for a URL's fragment, where "+"
// means itself.
void appendPercentEscape(std::string& out, std::string_view s);
// "&", "'", "<", ">", "\"" become entities, in one pass.
std::string htmlEscape(std::string_view s);
void appendHtmlEscape(std::string& out, std::string_view s);

} // namespace web
