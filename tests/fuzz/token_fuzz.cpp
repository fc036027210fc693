// The token file reader, on any file content.
//
// What must hold:
//   - when a line begins with "AUTH_TOKEN=", the token is the rest of the
//     first such line, byte for byte, and the file is left as it was;
//   - otherwise the token is 8 lowercase hexadecimal digits and the file then
//     holds exactly "AUTH_TOKEN=" + token + LF, and reading it again gives the
//     same token.
#include "fuzzing.hpp"
#include "token.hpp"

#include <fstream>
#include <optional>
#include <sstream>

using fuzzing::show;

namespace {

std::string readWhole(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeWhole(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
}

// The value of the first token line, split at LF bytes only.
std::optional<std::string> firstTokenLine(std::string_view content) {
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = content.find('\n', start);
        std::string_view line = content.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (line.size() >= 11 && line.substr(0, 11) == "AUTH_TOKEN=") return std::string(line.substr(11));
        if (nl == std::string_view::npos) return std::nullopt;
        start = nl + 1;
    }
}

bool isGenerated(std::string_view t) {
    if (t.size() != 8) return false;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzzing::makeTempDir("token") + "/brimlet.env";
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    writeWhole(path, content);
    const std::string token = loadOrGenerateToken(path);
    auto ctx = [&] { return std::string("content: " + std::string(content) + "\ntoken: " + token); };
    if (auto want = firstTokenLine(content)) {
        FUZZ_CHECK(token == *want, "the first token line's value, verbatim\n" + ctx());
        FUZZ_CHECK(readWhole(path) == content, "a file with a token line is never rewritten\n" + ctx());
    } else {
        FUZZ_CHECK(isGenerated(token), "a new token is 8 lowercase hexadecimal digits\n" + ctx());
        FUZZ_CHECK(readWhole(path) == "AUTH_TOKEN=" + token + "\n", "the file then holds the one token line\n" + ctx());
        FUZZ_CHECK(loadOrGenerateToken(path) == token, "the stored token is read back\n" + ctx());
    }
    return 0;
}
