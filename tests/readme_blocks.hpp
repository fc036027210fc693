// The README's fenced code blocks, for the tests that run its examples.
//
// A block is run as a shell script when its fence says "sh". Its comment
// lines ("# ...") show what the commands print: together they are the
// block's expected standard output, line by line. A block without comment
// lines prints nothing that the reader is meant to compare.
#pragma once

#include "support/testing.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ReadmeBlock {
    std::string lang;      // the word after the opening fence
    std::string script;    // the block's lines, comments included
    std::string expected;  // the comment lines without "# ", joined by "\n"
    bool hasExpected = false;
    int line = 0;          // where the block starts in the README
};

inline std::string sourceDir() {
    // This header lives in the source tree's tests/.
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

inline std::vector<ReadmeBlock> readmeBlocks() {
    const std::string text = readFile(sourceDir() + "/README.md");
    std::vector<ReadmeBlock> blocks;
    ReadmeBlock* open = nullptr;
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (line.starts_with("```")) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({std::string(line.substr(3)), {}, {}, false, lineNo});
                open = &blocks.back();
            }
            continue;
        }
        if (!open) continue;
        open->script.append(line).append("\n");
        if (line.starts_with("# ") || line == "#") {
            if (open->hasExpected) open->expected.append("\n");
            open->expected.append(line.substr(line.size() > 1 ? 2 : 1));
            open->hasExpected = true;
        }
    }
    return blocks;
}

// Every occurrence of from in s replaced by to.
inline std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The text without the newlines at its end.
inline std::string chomp(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

} // namespace testing_support
