// Free names in the drop directory, and the exclusive create that claims one.
#pragma once

#include "web/serve/tempfile.hpp"

#include <cstdint>
#include <expected>
#include <string>

struct FreeName {
    std::string path;
    std::uint64_t number; // 0: the name itself
};

// The first candidate from number `first` on that is not found to exist:
// dir joined with the name itself (number 0; "unnamed" for an empty name),
// then with "stem (n)ext" for n = 1, 2, ... A candidate exists when its
// status, links followed, can be had; any failed query ends the search.
// The answer is always the one that looking up every candidate in turn
// gives; what was found taken in earlier searches spares the look-ups (see
// free_names.cpp).
FreeName freeName(const std::string& dir, const std::string& filename, std::uint64_t first = 0);

// A path in dir for filename that names nothing yet: the name itself, else
// "stem (n)ext" with the lowest free n.
std::string uniquePath(const std::string& dir, const std::string& filename);

// Reads the directory once and remembers the names with the most numbered
// entries as their first search would (see free_names.cpp): the first copy
// of such a name then costs a few status queries, not a read of a large
// directory. Answers never change by it.
void prefetchFreeNames(const std::string& dir);
// The same in the background, on a pool thread that for it runs only when
// the machine has nothing else to run, so that the first requests never
// wait for it. Call it once the event loops have their threads.
void prefetchFreeNamesInBackground(const std::string& dir);

// How many reads of a directory the searches have made (for tests).
std::uint64_t freeNameDirectoryReads();

struct CreatedFile {
    web::UniqueFd fd;
    std::string path;
};

// Creates the file exclusively (mode 0666 less the umask) at the first free
// candidate; a candidate taken meanwhile, by another upload or by a symbolic
// link that points nowhere, moves the search on to the next number.
std::expected<CreatedFile, std::string> createFree(const std::string& dir, const std::string& filename);
