// The access token store: one "AUTH_TOKEN=" line in a file of the program's own.
#pragma once

#include <string>

// The token from the first "AUTH_TOKEN=" line of the file; when there is
// none, a new random one written to the file (mode 0600). Ends the process
// when no random bytes can be had.
std::string loadOrGenerateToken(const std::string& path);
