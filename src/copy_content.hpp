// The copy of a received file's content into the file stored for it.
#pragma once

#include "web/serve/multipart.hpp"

#include <cstdint>
#include <string>

struct CopyResult {
    std::uint64_t bytes = 0;
    std::string error; // empty on success
};

// Copies the content into the open file out, whose path is dest: from memory
// with plain writes, from a temporary file in the kernel where it allows,
// else by reads and writes. Write-back starts as the bytes go, in steps.
// Fails with "write DEST: reason", or "copy DEST: the temporary file ended
// after N of M bytes" when the content's file holds fewer bytes than the
// part has: a short copy is never a success.
CopyResult copyContent(web::PartContent& content, int out, const std::string& dest);
