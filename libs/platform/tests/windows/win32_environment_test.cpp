// The environment on Windows is UTF-16 that need not be valid: an unpaired surrogate is given back
// as text that is no valid UTF-8 (so callers treat it as not valid Unicode) and set back unchanged.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/testing/scoped_env.h"

namespace corvane::platform {
namespace {

std::wstring system_value(const wchar_t* name) {
  wchar_t value[8192];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 8192);
  return std::wstring(value, length);
}

TEST(Win32EnvironmentTest, ValuesKeepEveryUtf16UnitAndUnpairedSurrogatesAreNoValidUtf8) {
  testing::ScopedEnv env;
  env.set("CORVANE_TEST_NAME", std::nullopt);
  env.set("CORVANE_TEST_COPY", std::nullopt);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"CORVANE_TEST_NAME", L"PC\xD800-1"));
  const std::optional<std::string> odd = get_env("CORVANE_TEST_NAME");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, "PC\xED\xA0\x80-1");
  EXPECT_FALSE(is_valid_utf8(*odd)) << "callers see a value that is not valid Unicode";
  set_env("CORVANE_TEST_COPY", *odd);
  EXPECT_EQ(system_value(L"CORVANE_TEST_COPY"), L"PC\xD800-1") << "and setting it back keeps it";

  const std::string long_text(5000, 'x');
  for (const std::string& text : {std::string("\xe5\xbc\xa0\xe4\xb8\x89 \xf0\x9f\x94\x92"), long_text}) {
    set_env("CORVANE_TEST_NAME", text);
    EXPECT_EQ(get_env("CORVANE_TEST_NAME"), text);
  }
  EXPECT_EQ(system_value(L"CORVANE_TEST_NAME"), std::wstring(5000, L'x'));
  EXPECT_EQ(get_env("corvane_test_name"), long_text) << "names ignore case";
}

}  // namespace
}  // namespace corvane::platform
