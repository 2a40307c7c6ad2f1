/*
 * Exercises replacing a set of component files as one unit, using real files in a temporary
 * folder. Each test lays out a bin folder as an earlier run might have left it, stages new
 * versions, runs the replacement or the rollback, and then compares file contents, folder listings
 * and error texts. On disk, ".NAME.previous" is the backup of an old file, ".NAME.installing" is a
 * staged copy, and a marker file records which destinations existed beforehand. Injected file
 * faults stop a run at a chosen step to show that the old set returns.
 */
#include "helper_install/component_replacement.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane::helper {
namespace {

namespace fs = std::filesystem;

class ComponentReplacementTest : public ::testing::Test {
 protected:
  ComponentReplacementTest() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(platform::create_dir_all(bin_).ok());
    EXPECT_TRUE(platform::create_dir_all(staging_).ok());
  }
  // Faults are cleared here so that none carries over into the next test.
  ~ComponentReplacementTest() override { platform::clear_file_faults(); }

  void put(const fs::path& path, const std::string& text) {
    // A failed ASSERT leaves only put(), not the calling test, which then goes on.
    ASSERT_TRUE(platform::write_file(path, text).ok());
  }
  std::string read(const fs::path& path) {
    auto text = platform::read_file_bounded(path, 1 << 20);
    // Any read failure, not just absence, yields this text, so a comparison fails readably instead
    // of dereferencing an error.
    return text ? *text : "<missing>";
  }
  // New versions of the three components in the staging folder.
  std::vector<ComponentReplacement> plan() {
    std::vector<ComponentReplacement> out;
    // The order matters: tests index the result, with [0] the helper, [1] the tunnel and [2]
    // wintun.dll. Each call also writes the staged sources afresh.
    for (const char* name : {"corvane-vpn-helper.exe", "ziti-edge-tunnel.exe", "wintun.dll"}) {
      put(staging_ / name, std::string("new ") + name);
      out.push_back({staging_ / name, bin_ / name});
    }
    return out;
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    auto entries = platform::list_directory(bin_);
    // The error text becomes the only entry, so a failed listing shows up in the mismatch.
    if (!entries) return {entries.error().message()};
    const std::vector<platform::DirectoryEntry> list = std::move(*entries);
    for (const auto& entry : list) names.push_back(entry.name);
    return names;
  }

  // Must be declared before the two paths below, which are initialised from it.
  platform::testing::TempFolder root_;
  fs::path bin_ = root_.path() / "bin";
  fs::path staging_ = root_.path() / "staging";
};

TEST_F(ComponentReplacementTest, ReplacesTheSetAndKeepsNothingBehind) {
  put(bin_ / "corvane-vpn-helper.exe", "old helper");
  put(bin_ / "ziti-edge-tunnel.exe", "old tunnel");
  auto p = plan();
  ASSERT_TRUE(replace_component_set(p).ok());
  EXPECT_EQ(read(bin_ / "corvane-vpn-helper.exe"), "new corvane-vpn-helper.exe");
  EXPECT_EQ(read(bin_ / "wintun.dll"), "new wintun.dll");
  // The exact listing proves that no marker, backup or staged copy remains. wintun.dll had no
  // earlier version, so adding and overwriting are both covered.
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"corvane-vpn-helper.exe", "wintun.dll", "ziti-edge-tunnel.exe"}));
  // Fixes the marker's exact form: compact, in input order, with the name first.
  EXPECT_EQ(component_marker_json({{"a.exe", true}, {"b.dll", false}}),
            R"([{"name":"a.exe","had_destination":true},{"name":"b.dll","had_destination":false}])");
}

TEST_F(ComponentReplacementTest, APublishedProgramKeepsItsStagedAccessRules) {
  CORVANE_SKIP_UNDER_WINE("wine does not apply access-control lists set on an existing file");
  put(bin_ / "corvane-vpn-helper.exe", "old helper");
  auto p = plan();
  // The mode is set on the staged source, and the old destination is left alone, so 0755 at the
  // end can be traced to the source.
  ASSERT_TRUE(platform::set_permissions(p[0].source, 0755).ok());
  ASSERT_TRUE(replace_component_set(p).ok());
  EXPECT_EQ(platform::file_metadata(bin_ / "corvane-vpn-helper.exe")->mode & 0777, 0755u);
}

TEST_F(ComponentReplacementTest, AnInterruptedReplacementIsRolledBackFirst) {
  // Died after publishing the helper: marker present, old helper in its backup, new tunnel staged,
  // a wintun.dll that did not exist before already published.
  put(bin_ / ".corvane-vpn-helper.exe.previous", "old helper");
  put(bin_ / "corvane-vpn-helper.exe", "half-new helper");
  put(bin_ / "ziti-edge-tunnel.exe", "old tunnel");
  put(bin_ / ".ziti-edge-tunnel.exe.installing", "half-new tunnel");
  put(bin_ / "wintun.dll", "half-new wintun");
  put(bin_ / kComponentMarkerName,
      component_marker_json(
          {{"corvane-vpn-helper.exe", true}, {"ziti-edge-tunnel.exe", true}, {"wintun.dll", false}}));
  // The three entries take different paths: the helper has a backup and is restored, the tunnel
  // has none and keeps its current file, and wintun.dll had no destination before, so it is
  // deleted.
  ASSERT_TRUE(
      rollback_component_set(
          bin_, {{"corvane-vpn-helper.exe", true}, {"ziti-edge-tunnel.exe", true}, {"wintun.dll", false}})
          .ok());
  EXPECT_EQ(read(bin_ / "corvane-vpn-helper.exe"), "old helper");
  EXPECT_EQ(read(bin_ / "ziti-edge-tunnel.exe"), "old tunnel");
  EXPECT_FALSE(platform::path_exists(bin_ / "wintun.dll"));
  // Rolling back again finds nothing to do.
  ASSERT_TRUE(rollback_component_set(bin_, {{"corvane-vpn-helper.exe", true}, {"wintun.dll", false}}).ok());

  // The same state, left to the next replacement: it restores, then replaces.
  put(bin_ / ".corvane-vpn-helper.exe.previous", "old helper");
  put(bin_ / "corvane-vpn-helper.exe", "half-new helper");
  put(bin_ / "wintun.dll", "half-new wintun");
  // Simulate a failing swap after recovery so the restored old set is visible.
  platform::ScopedFileFault publish(
      {.op = platform::FileOp::rename, .path_contains = ".wintun.dll.installing"});
  auto replaced = replace_component_set(plan());
  ASSERT_FALSE(replaced.ok());
  // rfind with position 0 tests for a prefix, since the text after it comes from the failed
  // operation.
  EXPECT_EQ(replaced.error().message().rfind("Failed to publish " + (bin_ / "wintun.dll").string() + ": ", 0),
            0u)
      << replaced.error().message();
  EXPECT_NE(replaced.error().message().find("; rollback=None"), std::string::npos);
  // Proves that recovery ran before the new swap: otherwise "half-new helper" would have been
  // backed up as the old version and restored here.
  EXPECT_EQ(read(bin_ / "corvane-vpn-helper.exe"), "old helper");
  EXPECT_EQ(read(bin_ / "ziti-edge-tunnel.exe"), "old tunnel");
  EXPECT_FALSE(platform::path_exists(bin_ / "wintun.dll"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"corvane-vpn-helper.exe", "ziti-edge-tunnel.exe"}));
}

TEST_F(ComponentReplacementTest, AnUnsafeMarkerIsRefusedAndNothingIsTouched) {
  put(bin_ / "corvane-vpn-helper.exe", "old helper");
  // In order: an empty list, a parent path, a subfolder, a repeated name and an oversized file.
  // The last is 16386 bytes of an otherwise empty list, so getting the size message shows that
  // size is checked before the names.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[]", "Component update marker contains unsafe artifact names"},
      {R"([{"name":"../x","had_destination":true}])",
       "Component update marker contains unsafe artifact names"},
      {R"([{"name":"sub/x","had_destination":true}])",
       "Component update marker contains unsafe artifact names"},
      {R"([{"name":"a","had_destination":true},{"name":"a","had_destination":false}])",
       "Component update marker contains unsafe artifact names"},
      {"[" + std::string(16384, ' ') + "]", "Component update marker exceeds size limit"},
  };
  for (const auto& [marker, want] : cases) {
    put(bin_ / kComponentMarkerName, marker);
    auto replaced = replace_component_set(plan());
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message(), want);
    // Checked after each refusal, so a case that had replaced the helper before failing would be
    // caught.
    EXPECT_EQ(read(bin_ / "corvane-vpn-helper.exe"), "old helper");
  }
  // Builds f0 to f16, all plain and distinct names, so the number of entries is the only ground
  // for refusal.
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i)
    seventeen +=
        (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(","had_destination":false})";
  put(bin_ / kComponentMarkerName, seventeen + "]");
  EXPECT_EQ(replace_component_set(plan()).error().message(),
            "Component update marker contains unsafe artifact names");
  put(bin_ / kComponentMarkerName, "{not json");
  EXPECT_EQ(replace_component_set(plan()).error().message().rfind("Invalid component update marker: ", 0),
            0u);
  // The file has to go first so that a directory can take the marker's name.
  ASSERT_TRUE(platform::remove_file(bin_ / kComponentMarkerName).ok());
  ASSERT_TRUE(platform::create_dir(bin_ / kComponentMarkerName).ok());
  EXPECT_EQ(replace_component_set(plan()).error().message(), "Component update marker is not a regular file");
}

TEST_F(ComponentReplacementTest, PlanningErrorsAndLeftoversWithoutAMarker) {
  auto p = plan();
  auto other = p;
  // One destination in another folder is enough to refuse the whole plan.
  other[1].destination = root_.path() / "elsewhere" / "ziti-edge-tunnel.exe";
  EXPECT_EQ(replace_component_set(other).error().message(),
            "All replacement destinations must share one directory");
  auto twice = p;
  // The third entry now targets the helper's path as well; the message gives just the file name.
  twice[2].destination = p[0].destination;
  EXPECT_EQ(replace_component_set(twice).error().message(),
            "Duplicate replacement destination: corvane-vpn-helper.exe");

  // A run that died between preserve and publish without a marker: the backup comes back.
  put(bin_ / ".ziti-edge-tunnel.exe.previous", "old tunnel");
  put(bin_ / ".wintun.dll.installing", "stale copy");
  // A source that cannot be read fails staging and leaves no staged copy.
  auto missing = p;
  // The first two sources stay readable, so the failure comes from the third alone.
  missing[2].source = staging_ / "nope.dll";
  auto replaced = replace_component_set(missing);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message().rfind(
                "Failed to stage replacement from " + (staging_ / "nope.dll").string() + ": ", 0),
            0u);
  // The backup is back although the replacement failed, so leftovers are dealt with independently
  // of its success.
  EXPECT_EQ(read(bin_ / "ziti-edge-tunnel.exe"), "old tunnel");
  // Neither the stale copy nor copies staged by this run may remain.
  EXPECT_EQ(listing(), (std::vector<std::string>{"ziti-edge-tunnel.exe"}));
}

TEST_F(ComponentReplacementTest, AMarkerThatCannotBeRemovedRollsTheSetBack) {
  put(bin_ / "ziti-edge-tunnel.exe", "old tunnel");
  // Only the first removal of the marker fails (times = 1), so a later attempt can succeed and the
  // final listing holds no marker.
  platform::ScopedFileFault stuck(
      {.op = platform::FileOp::remove, .path_contains = kComponentMarkerName, .os_code = 5, .times = 1});
  auto replaced = replace_component_set(plan());
  ASSERT_FALSE(replaced.ok());
  // Removing the marker is the commit step: if it fails, the whole set is undone, even though the
  // new files were in place.
  EXPECT_EQ(replaced.error().message().rfind("Failed to commit component update: ", 0), 0u);
  EXPECT_NE(replaced.error().message().find("; rollback=None"), std::string::npos);
  EXPECT_EQ(read(bin_ / "ziti-edge-tunnel.exe"), "old tunnel");
  EXPECT_EQ(listing(), (std::vector<std::string>{"ziti-edge-tunnel.exe"}));
}

}  // namespace
}  // namespace corvane::helper
