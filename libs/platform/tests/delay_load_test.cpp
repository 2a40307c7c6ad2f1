#include "platform/delay_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvane::platform {
namespace {

// A library every system has, with the C library's strlen.
#ifdef _WIN32
constexpr const char* kSystemLibrary = "msvcrt.dll";
#else
constexpr const char* kSystemLibrary = "libc.so.6";
#endif

TEST(DelayLoad, BindsOnFirstUseAndReportsWhatIsMissing) {
  using Strlen = std::size_t (*)(const char*);
  auto* bound = reinterpret_cast<Strlen>(delay_load_symbol(kSystemLibrary, "strlen"));
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound("corvane"), 7u);
  EXPECT_EQ(delay_load_symbol(kSystemLibrary, "strlen"), reinterpret_cast<void*>(bound));

  std::string error;
  EXPECT_EQ(delay_load_symbol(kSystemLibrary, "corvane_no_such_function", &error), nullptr);
  EXPECT_NE(error.find("corvane_no_such_function"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(delay_load_symbol("libcorvane-missing.so.1", "f", &error), nullptr);
  EXPECT_NE(error.find("libcorvane-missing.so.1"), std::string::npos) << error;
}

// A relative path with a folder would be looked up from the current folder: it is not loaded.
TEST(DelayLoad, ARelativePathWithAFolderIsRefused) {
  for (const char* name : {"lib/libc.so.6", "sub\\msvcrt.dll", "./libc.so.6", "..\\msvcrt.dll"}) {
    std::string error;
    EXPECT_EQ(delay_load_symbol(name, "strlen", &error), nullptr) << name;
    EXPECT_EQ(error, std::string("cannot load ") + name +
                         ": a library is named by its file name alone or by an absolute path");
  }
}

}  // namespace
}  // namespace corvane::platform
