// A QR code drawn as text for a terminal: two rows of modules per line in
// Unicode half blocks, black modules on an explicitly white background so
// that it reads the same in dark and light colour themes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// The code of text (error correction level M) with a quiet zone of four
// modules, as lines that each set their colours and reset them before the
// newline. The largest listing address of an IPv4 host and port,
// "http://255.255.255.255:65535/files", takes 37 columns. Fails with the
// encoder's reason (text too long for any QR code, out of memory).
std::expected<std::string, std::string> terminalQrCode(std::string_view text);
