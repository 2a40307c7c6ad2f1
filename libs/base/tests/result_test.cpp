/*
 * Checks that errors gain context without losing their OS code, and that values and errors pass
 * through early returns.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns the error from doubled, so 4 gives 8 while -1 never reaches the
  // multiplication.
  CORVANE_TRY(int x, parse_positive(v));
  return x * 2;
}

TEST(ResultTest, ChainsContextAndKeepsOsCode) {
  Error e = Error::os(32, "The process cannot access the file because it is being used by another process.");
  EXPECT_EQ(e.message(),
            "The process cannot access the file because it is being used by another process. (os error 32)");
  // Each context call prepends its text, so the last one added reads first.
  Error outer = e.context("Failed to replace app_settings.json").context("save settings");
  EXPECT_EQ(
      outer.message(),
      "save settings: Failed to replace app_settings.json: The process cannot access the file because it "
      "is being used by another process. (os error 32)");
  EXPECT_TRUE(outer.is_os(32));
}

TEST(ResultTest, TryPropagatesErrorsAndValues) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not positive");
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(3);
  // The rvalue dereference is needed because a unique_ptr can be moved out but not copied.
  std::unique_ptr<int> p = *std::move(moved);
  EXPECT_EQ(*p, 3);
  Status s = Error("boom");
  EXPECT_EQ(std::move(s).context("ctx").error().message(), "ctx: boom");
}

}  // namespace
}  // namespace corvane
