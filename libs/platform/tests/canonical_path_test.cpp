/*
 * Checks canonical_path against real files, folders and links in a temporary folder: different
 * spellings of one file must give equal paths, while a missing name or a link loop must give a
 * specific system error.
 */
#include "platform/canonical_path.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane::platform {
namespace {

using testing::TempFolder;

TEST(CanonicalPathTest, GivesOneAbsoluteFormForEveryWayOfNamingAFile) {
  TempFolder dir;
  ASSERT_TRUE(create_dir(dir / "sub"));
  ASSERT_TRUE(write_file(dir / "target", "x"));
  auto plain = canonical_path(dir / "target");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The second spelling goes through "sub", which therefore has to exist as a real folder.
  for (const Path& other : {dir.path() / "." / "target", dir / "sub" / ".." / "target"}) {
    EXPECT_EQ(canonical_path(other).value(), *plain) << other.string();
  }
  EXPECT_EQ(*read_file_bounded(*plain, 10), "x") << "the canonical form opens the file";
  EXPECT_EQ(canonical_path(dir / "sub").value().filename(), "sub") << "folders too";
  EXPECT_TRUE(canonical_path(dir / "nothing").error().is_os(os_error::kFileNotFound));
}

// Two links naming each other: following them never ends, and the system gives up with 1921.
TEST(CanonicalPathTest, ResolvesLinksAndGivesUpOnALoop) {
  CORVANE_SKIP_UNDER_WINE(testing::kNoLinksUnderWine);
  TempFolder dir;
  ASSERT_TRUE(write_file(dir / "target", "x"));
  ASSERT_TRUE(testing::make_symlink(dir / "target", dir / "link"));
  // Both sides are canonicalized because the temporary folder's own path may not be in canonical
  // form.
  EXPECT_EQ(canonical_path(dir / "link").value(), canonical_path(dir / "target").value());
  // The first argument is what the link points to, so loop-a dangles until the next line creates
  // loop-b.
  ASSERT_TRUE(testing::make_symlink(dir / "loop-b", dir / "loop-a"));
  ASSERT_TRUE(testing::make_symlink(dir / "loop-a", dir / "loop-b"));
  auto loop = canonical_path(dir / "loop-a");
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().is_os(os_error::kCantResolveFilename)) << loop.error().message();
}

}  // namespace
}  // namespace corvane::platform
