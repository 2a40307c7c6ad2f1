// The stand-in keeps an image's version resource in a trailer behind the image's own bytes.
#include <gtest/gtest.h>

#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/version_resource.h"

namespace corvane::platform {
namespace {

TEST(VersionResourceTrailer, AnyFileTakesOneAndKeepsItsBytesInFront) {
  testing::TempFolder folder;
  const Path image = folder / "tool.exe";
  const std::string bytes("MZ image bytes\0with a NUL", 25);
  ASSERT_TRUE(write_file(image, bytes).ok());
  EXPECT_EQ(file_version_info_size(image).value(), 0u) << "no trailer, no resource";
  const std::string resource = make_version_resource({1, 4, 2, 7}, {9, 9, 9, 9});
  ASSERT_TRUE(attach_version_resource(image, resource).ok());
  EXPECT_EQ(file_version_info_size(image).value(), resource.size());
  EXPECT_EQ(read_file_prefix(image, 25).value(), bytes);
}

}  // namespace
}  // namespace corvane::platform
