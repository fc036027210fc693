// What the fuzz targets share: a check that names the broken property, a
// reader that turns the fuzzer's bytes into choices, scratch directories and
// a count of open descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzing {

// Prints the property, the detail and the input in a readable form, then
// aborts, which libFuzzer reports as a crash and keeps the input.
[[noreturn]] void fail(std::string_view property, std::string_view detail);

#define FUZZ_CHECK(cond, detail)                                                                                      \
    do {                                                                                                              \
        if (!(cond)) ::fuzzing::fail(#cond, (detail));                                                                \
    } while (0)

// Bytes as C-escaped text, for failure messages.
std::string show(std::string_view bytes);
// The bytes as an HTTP quoted string, each '"' and backslash escaped.
std::string quote(std::string_view v);

// A new directory under $TMPDIR (else /tmp), removed with its contents when
// the process exits normally.
std::string makeTempDir(std::string_view tag);
// Removes a directory tree; modes that would stop it are added first.
void removeTree(const std::string& path);

// How many descriptors the process has open.
int openFdCount();

// Reads the fuzzer's bytes as a stream of choices; past the end every read
// gives zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::size_t left() const { return std::size_t(end_ - p_); }
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    // A number from 0 to max inclusive.
    std::uint64_t upTo(std::uint64_t max);
    // Up to n bytes.
    std::string_view bytes(std::size_t n);
    // Bytes up to the next occurrence of the separator byte (dropped), or to the end.
    std::string_view until(char separator);
    std::string_view rest() { return bytes(left()); }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

} // namespace fuzzing
