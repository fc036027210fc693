/*
 * Opens temporary files that no directory entry leads to: an unnamed open comes first, three
 * particular errors lead on to the named route, and any other error goes back to the caller.
 */
#include "web/serve/tempfile.hpp"

#include "web/base/errors.hpp"
#include "web/base/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace web {

std::string tempDir() {
    const char* d = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return d && *d ? std::string(d) : std::string("/tmp");
}

std::expected<UniqueFd, std::string> createNamedTempFile(std::string_view dir) {
    std::string path = joinPath(dir, "multipart-XXXXXX");
    // mkostemp writes the chosen name over the X's in path itself, so the unlink below removes the
    // real file.
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fsError("open", dir, errno));
    UniqueFd f(fd);
    if (::unlink(path.c_str()) != 0) return std::unexpected(fsError("remove", path, errno));
    return f;
}

std::expected<UniqueFd, std::string> createTempFile(std::string_view dir) {
    // open needs a terminating null, which a string_view does not promise.
    const std::string d(dir);
    int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    // Kernels and file systems without unnamed files answer with one of these.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return createNamedTempFile(dir);
    return std::unexpected(fsError("open", dir, errno));
}

} // namespace web
