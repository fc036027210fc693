// The copy of a received file into its stored file: exact from memory and
// from the temporary file, and a temporary file that has lost bytes is a
// failure that says so, never a short file reported as copied.
#include "copy_content.hpp"

#include "support/form.hpp"
#include "support/memory.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using testing_support::TempDir;

namespace {

// A form of one file part whose content is in memory or, with no memory
// allowance, in the temporary file.
std::expected<web::Form, std::string> oneFile(const std::string& content, bool inMemory, const std::string& tempDir) {
    web::Request req;
    req.headers.add("Content-Type", "multipart/form-data; boundary=B0und");
    const std::string form = testing_support::fileForm("B0und", {{"f", content}});
    testing_support::PieceBody body(form);
    web::FormLimits limits;
    limits.maxMemory = inMemory ? content.size() : 0;
    limits.tempDir = tempDir;
    return web::parseMultipartForm(req, body, limits);
}

} // namespace

TEST(CopyContent, ExactOrAFailureThatSaysWhatWasLost) {
    TempDir dir;
    std::string content(3u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char(i * 131 % 251);
    struct Case {
        const char* what;
        bool inMemory;
        std::uint64_t keep; // bytes left in the temporary file; all when ~0
    } cases[] = {
        {"from memory", true, ~0ull},
        {"from the temporary file", false, ~0ull},
        {"the temporary file lost its end", false, 1u << 20},
        {"the temporary file lost everything", false, 0},
    };
    for (const Case& c : cases) {
        auto form = oneFile(content, c.inMemory, dir.path());
        ASSERT_TRUE(form) << form.error();
        ASSERT_EQ(form->files.size(), 1u);
        ASSERT_EQ(form->files[0].inMemory(), c.inMemory) << c.what;
        auto part = form->files[0].open();
        ASSERT_TRUE(part) << part.error();
        if (c.keep != ~0ull) {
            ASSERT_EQ(::ftruncate(part->fd(), off_t(part->offset() + c.keep)), 0);
        }
        const std::string dest = dir / "stored";
        const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        CopyResult r = copyContent(*part, out, dest);
        ::close(out);
        if (c.keep == ~0ull) {
            EXPECT_EQ(r.error, "") << c.what;
            EXPECT_EQ(r.bytes, content.size()) << c.what;
            EXPECT_EQ(testing_support::readFile(dest), content) << c.what;
        } else {
            EXPECT_EQ(r.error, "copy " + dest + ": the temporary file ended after " + std::to_string(c.keep) + " of " +
                                   std::to_string(content.size()) + " bytes")
                << c.what;
        }
    }
}
