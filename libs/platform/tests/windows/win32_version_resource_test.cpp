// On Windows a version resource lives in a program image's resources: a file that is no image has
// none and cannot take one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "platform/version_resource.h"

namespace corvane::platform {
namespace {

TEST(Win32VersionResourceTest, AFileThatIsNoImageHasNoneAndTakesNone) {
  testing::ScopedMachine machine;
  const std::filesystem::path fake = machine / "fake.exe";
  std::ofstream(fake, std::ios::binary) << "MZ fake image";
  EXPECT_EQ(file_version_info_size(fake).value(), 0u);
  std::vector<char> buffer(256);
  EXPECT_FALSE(read_file_version_info(fake, buffer));
  EXPECT_FALSE(attach_version_resource(fake, make_version_resource({1, 0, 0, 0}, {1, 0, 0, 0})));
  EXPECT_EQ(file_version_info_size(fake).value(), 0u) << "the file is left as it was";
}

}  // namespace
}  // namespace corvane::platform
