// Failures as text: the reason in lower case, after "op path: ".
#include "web/base/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(Errors, FileSystemFailureText) {
    EXPECT_EQ(web::fsError("open", "/d/x", ENOENT), "open /d/x: no such file or directory");
    EXPECT_EQ(web::fsError("open", "/d", EACCES), "open /d: permission denied");
}
