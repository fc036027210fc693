/*
 * Checks the lookup from a file extension to a content type, first in the built-in table alone and
 * then in one extended from a mime.types file. An extension is tried as given and then in lower
 * case, and an unknown one gives an empty string. The tests also fix which entry wins when the
 * file and the built-in table, or two lines of the file, name the same extension.
 */
#include "web/codec/mimetypes.hpp"
#include "support/testing.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// The leading dot is part of the key, so "pdf" finds nothing, and a trailing blank is not trimmed.
TEST(MimeTable, BuiltInTableAsIsThenLowerCase) {
    web::MimeTable t;
    struct {
        const char* ext;
        const char* type;
    } cases[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".JPG", "image/jpeg"},
        {".Jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".PDF", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {"", ""},
        {".", ""},
        {"pdf", ""},
        {".pdf ", ""},
        {".nosuchext", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.type) << "\"" << c.ext << "\"";
}

TEST(MimeTable, ExtendedFromAMimeTypesFile) {
    TempDir dir;
    // Holds lines that must add nothing beside the good ones: comments, a blank line, a type
    // without a slash and a type without extensions.
    writeFile(dir / "mime.types",
              "# a comment line\n"
              "\n"
              "application/x-thing\tthing thg\n"
              "text/markdown md markdown # a comment after the extensions\n"
              "application/xml xml xsl\n"
              "image/jpeg jpg\n"
              "video/mp4 mp4\n"
              "video/x-later mp4\n"
              "application/vnd.upper ELN\n"
              "notatype foo\n"
              "application/x-only-a-type\n"
              "  #application/x-commented  cmt\n");
    web::MimeTable t(dir / "mime.types");
    EXPECT_EQ(t.lookup(".thing"), "application/x-thing");
    // One line may give several extensions, and tabs and blanks both separate them.
    EXPECT_EQ(t.lookup(".thg"), "application/x-thing");
    // Text types name their charset.
    EXPECT_EQ(t.lookup(".md"), "text/markdown; charset=utf-8");
    EXPECT_EQ(t.lookup(".markdown"), "text/markdown; charset=utf-8");
    // The word "comment" follows the "#" on the markdown line and would be an extension if the
    // rest of the line were not cut off.
    EXPECT_EQ(t.lookup(".comment"), "");
    // The built-in entries win; the file's later lines win over earlier ones.
    EXPECT_EQ(t.lookup(".xml"), "text/xml; charset=utf-8");
    // Only .xml keeps its built-in type; the other extension on that line is still added.
    EXPECT_EQ(t.lookup(".xsl"), "application/xml");
    EXPECT_EQ(t.lookup(".jpg"), "image/jpeg");
    EXPECT_EQ(t.lookup(".mp4"), "video/x-later");
    // Found through the lower-case try, as the file has only mp4.
    EXPECT_EQ(t.lookup(".MP4"), "video/x-later");
    // An upper-case extension in the file is found as is and in lower case.
    EXPECT_EQ(t.lookup(".ELN"), "application/vnd.upper");
    EXPECT_EQ(t.lookup(".eln"), "application/vnd.upper");
    EXPECT_EQ(t.lookup(".foo"), "");
    // A "#" after leading blanks still starts a comment.
    EXPECT_EQ(t.lookup(".cmt"), "");
}

TEST(MimeTable, AMissingFileLeavesTheBuiltInTable) {
    // A path that cannot be opened is no error for the caller: the constructor returns normally
    // and the table lacks only the extra types.
    web::MimeTable t("/nonexistent/mime.types");
    EXPECT_EQ(t.lookup(".png"), "image/png");
    EXPECT_EQ(t.lookup(".thing"), "");
}

} // namespace
