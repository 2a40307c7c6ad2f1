// The stand-in's texts are the Windows system's own texts (the Win32 build asks the system).
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/os_error.h"

namespace corvane::platform {
namespace {

TEST(OsErrorTest, RendersWindowsNumberingAndMapsErrno) {
  EXPECT_EQ(make_os_error(5).message(), "Access is denied. (os error 5)");
  EXPECT_EQ(make_os_error(32).message(),
            "The process cannot access the file because it is being used by another process. (os error 32)");
  EXPECT_EQ(os_error_from_errno(ENOENT).os_code(), 2);
  EXPECT_EQ(os_error_from_errno(EACCES).os_code(), 5);
  EXPECT_EQ(os_error_from_errno(ENOTEMPTY).os_code(), 145);
  EXPECT_EQ(os_error_from_errno(EEXIST).os_code(), 183);
  // A host error without a Windows counterpart keeps its own number and text.
  EXPECT_EQ(os_error_from_errno(ECONNREFUSED).os_code(), ECONNREFUSED);
}

}  // namespace
}  // namespace corvane::platform
