// Failures as text: the system's reason in lower case, and the one form of
// a file-system failure, "op path: reason".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace web {

// strerror(err) or the code's message, in lower case.
std::string lowerReason(int err);
std::string lowerReason(const std::error_code& ec);
// The text in lower case (ASCII).
std::string lowerCase(std::string text);

// "op path: reason", the reason in lower case, as file-system failures are told.
std::string fsError(std::string_view op, std::string_view path, std::error_code ec);
std::string fsError(std::string_view op, std::string_view path, int err);

} // namespace web
