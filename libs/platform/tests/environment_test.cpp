/*
 * Checks that an unset variable, an empty one and one of only spaces or tabs are told apart, and
 * that a real value comes back unchanged.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(EnvironmentTest, DistinguishesUnsetEmptyAndBlank) {
  // The variable may have been inherited from the calling environment.
  unset_env("CORVANE_TEST_VAR");
  EXPECT_FALSE(get_env("CORVANE_TEST_VAR"));
  set_env("CORVANE_TEST_VAR", "");
  EXPECT_EQ(get_env("CORVANE_TEST_VAR"), "");
  EXPECT_FALSE(get_env_non_blank("CORVANE_TEST_VAR"));
  set_env("CORVANE_TEST_VAR", " \t ");
  EXPECT_FALSE(get_env_non_blank("CORVANE_TEST_VAR"));
  set_env("CORVANE_TEST_VAR", "C:\\Users\\li");
  EXPECT_EQ(get_env_non_blank("CORVANE_TEST_VAR"), "C:\\Users\\li");
  unset_env("CORVANE_TEST_VAR");
}

}  // namespace
}  // namespace corvane::platform
