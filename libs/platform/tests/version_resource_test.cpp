/*
 * Attaches version resources to a copy of a small program and reads them back in three steps: the
 * size, the block, then the root block inside it. product_version walks that path and returns the
 * two product version words, which the attach test compares with the numbers it gave to
 * make_version_resource.
 */
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/os_error.h"
#include "platform/testing/scoped_machine.h"
#include "test_programs.h"

namespace corvane::platform {
namespace {

// Reads the bytes from the highest down, so the value is little-endian whatever the host's order.
// The cast keeps a byte such as 0x80 from sign-extending over the higher bits. The caller must
// make sure that index * 4 + 3 lies inside the block.
std::uint32_t dword_at(std::span<const char> block, std::size_t index) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(block[index * 4 + i]);
  return v;
}

// The product version (most and least significant double words) the image's resource carries.
std::pair<std::uint32_t, std::uint32_t> product_version(const std::filesystem::path& image,
                                                        const std::string& resource) {
  const auto size = file_version_info_size(image).value();
  EXPECT_GE(size, resource.size()) << "the system may ask for more than the block";
  std::vector<char> buffer(size, '\0');
  EXPECT_TRUE(read_file_version_info(image, buffer).ok());
  EXPECT_EQ(std::string(buffer.data(), resource.size()), resource) << "the block as attached";
  auto root = query_version_root_block(buffer);
  EXPECT_TRUE(root.has_value());
  // Leaving here with two zeros keeps the reads below inside the block; the fixed-size root is
  // what makes indexes 4 and 5 valid.
  if (!root || root->size() != kFixedFileInfoSize) return {};
  EXPECT_EQ(dword_at(*root, 0), kFixedFileInfoSignature);
  return {dword_at(*root, 4), dword_at(*root, 5)};
}

TEST(VersionResource, AttachedResourceReadsBackAndALaterOneReplacesIt) {
  testing::ScopedMachine machine;
  const std::filesystem::path image = machine / "tool.exe";
  // The resource is written into the image itself, so the test works on a copy and the shared test
  // browser stays as built.
  std::filesystem::copy_file(testing::test_browser(), image);
  EXPECT_EQ(file_version_info_size(image).value(), 0u) << "a program built without one has none";

  const std::string first = make_version_resource({1, 4, 2, 7}, {9, 9, 9, 9});
  ASSERT_TRUE(attach_version_resource(image, first).ok());
  // Each word packs two 16-bit parts: 1 and 4 give 0x00010004, 2 and 7 give 0x00020007. The nines
  // in the other argument would show up if the two versions were swapped.
  EXPECT_EQ(product_version(image, first), std::make_pair(0x00010004u, 0x00020007u));

  const std::string second = make_version_resource({3, 0, 5, 0}, {3, 0, 5, 0});
  ASSERT_TRUE(attach_version_resource(image, second).ok());
  EXPECT_EQ(product_version(image, second), std::make_pair(0x00030000u, 0x00050000u));
}

TEST(VersionResource, RootBlockOutsideTheBufferIsNotAnswered) {
  std::string resource = make_version_resource({1, 0, 0, 0}, {1, 0, 0, 0});
  std::span<const char> whole(resource.data(), resource.size());
  EXPECT_TRUE(query_version_root_block(whole).has_value());
  EXPECT_FALSE(query_version_root_block(whole.first(resource.size() - 1)).has_value());
  EXPECT_FALSE(query_version_root_block(whole.first(4)).has_value());
  testing::ScopedMachine machine;
  EXPECT_EQ(file_version_info_size(machine / "missing.exe").error().os_code(), os_error::kFileNotFound);
}

}  // namespace
}  // namespace corvane::platform
