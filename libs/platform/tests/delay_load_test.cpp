#include "platform/delay_load.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::platform {
namespace {

TEST(DelayLoad, BindsOnFirstUseAndReportsWhatIsMissing) {
  using Strlen = std::size_t (*)(const char*);
  auto* bound = reinterpret_cast<Strlen>(delay_load_symbol("libc.so.6", "strlen"));
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound("corvane"), 7u);
  EXPECT_EQ(delay_load_symbol("libc.so.6", "strlen"), reinterpret_cast<void*>(bound));

  std::string error;
  EXPECT_EQ(delay_load_symbol("libc.so.6", "corvane_no_such_function", &error), nullptr);
  EXPECT_NE(error.find("corvane_no_such_function"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(delay_load_symbol("libcorvane-missing.so.1", "f", &error), nullptr);
  EXPECT_NE(error.find("libcorvane-missing.so.1"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane::platform
