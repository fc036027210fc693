// multipart/form-data: the whole form, pulled from the request body and
// read with the scanner of the wire format (web/codec/multipart.hpp), with
// its memory allowances and temporary files.
#pragma once

#include "web/codec/headers.hpp"
#include "web/codec/multipart.hpp"
#include "web/codec/query.hpp"
#include "web/codec/request.hpp"
#include "web/serve/formmemory.hpp"
#include "web/serve/tempfile.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// Failure texts of the form that reach clients.
inline constexpr std::string_view kNotMultipart = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";

// What a form may keep. Every part, skipped ones too, costs its header
// block's bytes and kFormPartOverhead of maxMemory + extraMemory; a plain
// value costs its bytes. A file part costs its bytes of both maxMemory and
// the total when it fits what is left of each, and nothing when it does not
// (it waits in the temporary file then). What it costs is decided by these
// limits alone: a part that fits but would pass the process's bound waits in
// the temporary file too, and costs the same as in memory. A form that goes
// beyond the total fails with kMessageTooLarge.
inline constexpr std::size_t kFormPartOverhead = 128;

struct FormLimits {
    std::size_t maxMemory = 32u << 20;   // file content held in memory, in all
    std::size_t extraMemory = 10u << 20; // more, for everything else that is kept
    std::size_t maxParts = 1000;         // parts in the body, skipped ones too
    std::size_t maxHeaderLines = 10000;  // header lines of one part
    std::string tempDir;                 // where file parts spill; empty: tempDir()
    // The bound that file content in memory shares with every other form;
    // null: FormMemory::process(). Tests give a small one of their own.
    FormMemory* memory = nullptr;
};

// The one temporary file of a form: the parts that do not fit in memory go
// into it one after another.
struct SpillFile {
    UniqueFd fd;
    std::string dir;       // the directory it was made in, for failure texts
    std::uint64_t end = 0; // bytes written
};

// An open file part: its content read from the start.
class PartContent {
public:
    std::uint64_t size() const { return size_; }
    // Reads up to n bytes; 0 at the end. Fails with "read DIR: reason".
    std::expected<std::size_t, std::string> read(char* buf, std::size_t n);
    // The temporary file holding the content from offset() on, for copies in
    // the kernel; -1 when the content is in memory. Using it does not move
    // read()'s place.
    int fd() const { return fd_; }
    std::uint64_t offset() const { return base_; }
    // The content held in memory, in pieces; empty when it is in a file.
    const std::vector<std::string>& pieces() const { return *pieces_; }

private:
    friend class FilePart;
    PartContent(const std::vector<std::string>& pieces, const SpillFile* spill, std::uint64_t base, std::uint64_t size)
        : pieces_(&pieces), spill_(spill), fd_(spill ? spill->fd.get() : -1), base_(base), size_(size) {}

    const std::vector<std::string>* pieces_;
    const SpillFile* spill_;
    int fd_;
    std::uint64_t base_;
    std::uint64_t size_;
    std::uint64_t done_ = 0; // bytes read so far
    std::size_t piece_ = 0;  // the next piece, and the place in it
    std::size_t inPiece_ = 0;
};

class FilePart {
public:
    std::string name;     // the form field's name
    std::string filename; // reduced to its last path component
    Headers header;       // the part's headers

    std::uint64_t size() const { return size_; }
    bool inMemory() const { return !spill_; }
    // Opens the content for reading; valid while the form lives.
    std::expected<PartContent, std::string> open() const;

private:
    friend class FormBuilder;
    std::vector<std::string> memory_;
    std::shared_ptr<SpillFile> spill_; // null while the content is in memory
    std::uint64_t base_ = 0;           // where the content starts in it
    std::uint64_t size_ = 0;
};

struct Form {
    FormMemoryHold memory;       // what the files' content in memory holds of the bound
    QueryValues values;          // plain values, in body order
    std::vector<FilePart> files; // file parts, in body order
    QueryValues query;           // the request's query string

    // The file parts of the field, in body order.
    std::vector<const FilePart*> filesNamed(std::string_view name) const;
};

// Reads and parses the whole multipart/form-data body of the request and its
// query string. File content beyond the memory allowance goes into one
// unnamed temporary file, which goes with the Form, on every outcome.
std::expected<Form, std::string> parseMultipartForm(const Request& req, Body& body, const FormLimits& limits = {});

} // namespace web
