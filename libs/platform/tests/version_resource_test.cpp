#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::platform {
namespace {

std::uint32_t dword_at(std::span<const char> block, std::size_t index) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(block[index * 4 + i]);
  return v;
}

TEST(VersionResource, AttachedResourceReadsBackAfterTheImage) {
  testing::TempFolder folder;
  const Path image = folder / "tool.exe";
  ASSERT_TRUE(write_file(image, std::string("MZ image bytes\0with a NUL", 25)).ok());
  EXPECT_EQ(file_version_info_size(image).value(), 0u) << "no trailer, no resource";

  const std::string resource = make_version_resource({1, 4, 2, 7}, {9, 9, 9, 9});
  ASSERT_TRUE(attach_version_resource(image, resource).ok());
  const auto size = file_version_info_size(image).value();
  ASSERT_EQ(size, resource.size());
  std::vector<char> buffer(size, '\0');
  ASSERT_TRUE(read_file_version_info(image, buffer).ok());
  auto root = query_version_root_block(buffer);
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), kFixedFileInfoSize);
  EXPECT_EQ(dword_at(*root, 0), kFixedFileInfoSignature);
  EXPECT_EQ(dword_at(*root, 2), 0x00090009u) << "file version, most significant";
  EXPECT_EQ(dword_at(*root, 4), 0x00010004u) << "product version, most significant";
  EXPECT_EQ(dword_at(*root, 5), 0x00020007u) << "product version, least significant";
  // The image itself is unchanged in front of the trailer.
  EXPECT_EQ(read_file_prefix(image, 25).value(), std::string("MZ image bytes\0with a NUL", 25));
}

TEST(VersionResource, RootBlockOutsideTheBufferIsNotAnswered) {
  std::string resource = make_version_resource({1, 0, 0, 0}, {1, 0, 0, 0});
  std::span<const char> whole(resource.data(), resource.size());
  EXPECT_TRUE(query_version_root_block(whole).has_value());
  EXPECT_FALSE(query_version_root_block(whole.first(resource.size() - 1)).has_value());
  EXPECT_FALSE(query_version_root_block(whole.first(4)).has_value());
  testing::TempFolder folder;
  EXPECT_EQ(file_version_info_size(folder / "missing.exe").error().os_code(), 2);
}

}  // namespace
}  // namespace corvane::platform
