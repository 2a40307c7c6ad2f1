/*
 * Checks how staged components replace installed ones in a folder, driven by a list of records. A
 * first pass renames each existing destination to ".NAME.previous", and a second renames
 * ".NAME.installing" to "NAME". The tests lay out small text files, run the publication and read
 * the names back to see how far it got.
 */
#include "files/component_publication.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/testing/temp_folder.h"

namespace corvane {
namespace {

using platform::testing::TempFolder;

class ComponentPublicationTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked failed but runs
  // on.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::write_file(dir_ / name, text));
  }
  // Any failed read gives "<missing>", so presence and content are checked by one string
  // comparison.
  std::string get(const std::string& name) {
    auto text = platform::read_file_bounded(dir_ / name, 1024);
    return text ? *text : "<missing>";
  }
  TempFolder dir_;
};

TEST_F(ComponentPublicationTest, PreservesExistingDestinationsThenPublishes) {
  put("corvane-vpn-helper.exe", "old helper");
  put(".corvane-vpn-helper.exe.previous", "ancient helper");
  put(".corvane-vpn-helper.exe.installing", "new helper");
  put(".wintun.dll.installing", "new wintun");
  // The flag tells whether a destination exists and has to be preserved; with false the first pass
  // skips that name.
  const std::vector<ReplacementRecord> records = {{"corvane-vpn-helper.exe", true}, {"wintun.dll", false}};
  ASSERT_TRUE(publish_staged_components(dir_.path(), records));
  EXPECT_EQ(get("corvane-vpn-helper.exe"), "new helper");
  // Only one older generation is kept: "old helper" has replaced "ancient helper".
  EXPECT_EQ(get(".corvane-vpn-helper.exe.previous"), "old helper");
  EXPECT_EQ(get("wintun.dll"), "new wintun");
  EXPECT_EQ(get(".wintun.dll.previous"), "<missing>");
  // The three are both published files and the helper's previous copy, so no staged name is left.
  EXPECT_EQ(platform::list_directory(dir_.path())->size(), 3u);
  EXPECT_TRUE(publish_staged_components(dir_.path(), {}));
}

TEST_F(ComponentPublicationTest, PreservationFailureStopsBeforeAnyPublication) {
  put("a.exe", "old a");
  put("b.exe", "old b");
  put(".a.exe.installing", "new a");
  put(".b.exe.installing", "new b");
  // Only the second record's preserving rename fails, after a.exe has already been moved aside.
  platform::ScopedFileFault held(
      {.op = platform::FileOp::rename, .path_contains = ".b.exe.previous", .os_code = 32});
  const std::vector<ReplacementRecord> records = {{"a.exe", true}, {"b.exe", true}};
  auto status = publish_staged_components(dir_.path(), records);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Failed to preserve " + (dir_ / "b.exe").string() + ": " +
                                          platform::os_error_text(32) + " (os error 32)");
  // The completed first step is not rolled back: the old a.exe stays under its previous name, and
  // its staged file is untouched.
  EXPECT_EQ(get(".a.exe.previous"), "old a");
  EXPECT_EQ(get("a.exe"), "<missing>");
  EXPECT_EQ(get("b.exe"), "old b");
  EXPECT_EQ(get(".a.exe.installing"), "new a");
}

TEST_F(ComponentPublicationTest, MissingStagedFileFailsThePublishPass) {
  // With false there is nothing to preserve, so the missing staged file first shows in the publish
  // pass. The error names the destination, not the staged file.
  const std::vector<ReplacementRecord> records = {{"cvcli.exe", false}};
  auto status = publish_staged_components(dir_.path(), records);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().is_os(2));
  EXPECT_EQ(status.error().message(), "Failed to publish " + (dir_ / "cvcli.exe").string() + ": " +
                                          platform::os_error_text(2) + " (os error 2)");
}

}  // namespace
}  // namespace corvane
