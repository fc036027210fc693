// The status codes this server answers with, and their reason phrases.
#pragma once

#include <string_view>

namespace web {

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view statusText(int status);

} // namespace web
