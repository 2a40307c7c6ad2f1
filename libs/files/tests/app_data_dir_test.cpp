/*
 * Checks how the application's data folder is chosen from APPDATA and LOCALAPPDATA, and how small
 * named files in it are read, written and deleted. The fixture points both variables and the
 * machine root into one temporary folder, so expected paths are built from root_. Tests reach the
 * stored files through the functions under test and also directly through data_dir(), which lets
 * them plant content that the writer refuses. System errors are produced by scoped file faults,
 * and error texts are compared whole.
 */
#include "files/app_data_dir.h"

#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"

namespace corvane {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempFolder;

// Members are destroyed in reverse order, so env_ goes before root_, the folder its values point
// into.
class AppDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Off Windows this root also takes in drive C paths: C:\Users\li is expected as Users/li below
    // the temporary folder.
    env_.set("CORVANE_MACHINE_ROOT", root_.path().string());
    env_.set("APPDATA", (root_ / "Roaming").string());
    env_.set("LOCALAPPDATA", (root_ / "Local").string());
  }
  // Only builds the path and creates nothing. It holds while APPDATA has the value from SetUp, and
  // a test that plants files here must first resolve the folder or write through the API.
  std::filesystem::path data_dir() const { return root_ / "Roaming" / "ai.corvane.vpn"; }

  TempFolder root_;
  ScopedEnv env_;
};

TEST_F(AppDataDirTest, EnvDirErrors) {
  // nullopt removes the variable, which is reported differently from one set to an empty string.
  env_.set("CORVANE_TEST_DIR", std::nullopt);
  EXPECT_EQ(read_env_dir("CORVANE_TEST_DIR").error().message(), "CORVANE_TEST_DIR not set");
  env_.set("CORVANE_TEST_DIR", "");
  EXPECT_EQ(read_env_dir("CORVANE_TEST_DIR").error().message(), "CORVANE_TEST_DIR is empty");
  env_.set("CORVANE_TEST_DIR", "relative\\dir");
  EXPECT_EQ(read_env_dir("CORVANE_TEST_DIR").error().message(), "CORVANE_TEST_DIR is not an absolute path");
  env_.set("CORVANE_TEST_DIR", "C:\\Users\\li");
#ifdef _WIN32
  // A simulated Windows machine moves only the machine's own folders into its root.
  EXPECT_EQ(*read_env_dir("CORVANE_TEST_DIR"), platform::utf8_path("C:\\Users\\li"));
#else
  EXPECT_EQ(*read_env_dir("CORVANE_TEST_DIR"), root_.path() / "Users" / "li");
#endif
  env_.set("CORVANE_TEST_DIR", "\\\\?\\C:\\ProgramData\\li");
  EXPECT_EQ(*read_env_dir("CORVANE_TEST_DIR"), root_.path() / "ProgramData" / "li");
}

// APPDATA wins when it is an absolute path on a local drive. A network share, in either spelling,
// a relative path or an unset variable falls through to LOCALAPPDATA, and when that fails too the
// error names LOCALAPPDATA alone.
TEST_F(AppDataDirTest, ChoosesTheProfileRoot) {
  struct Case {
    std::optional<std::string> appdata;
    std::optional<std::string> localappdata;
    std::string expected;  // folder under the test root, or the error text
  };
  const std::string local = (root_ / "Local").string();
  const Case cases[] = {
      {(root_ / "Roaming").string(), local, "Roaming/ai.corvane.vpn"},
      {"\\\\server\\share\\Roaming", local, "Local/ai.corvane.vpn"},
      {"\\\\?\\UNC\\server\\share\\Roaming", local, "Local/ai.corvane.vpn"},
      {"relative", local, "Local/ai.corvane.vpn"},
      {std::nullopt, local, "Local/ai.corvane.vpn"},
      {"\\\\?\\C:\\ProgramData\\li\\Roaming", local, "ProgramData/li/Roaming/ai.corvane.vpn"},
#ifndef _WIN32
      // The stand-in maps every folder of drive C into the root; Windows keeps the users' folders real.
      {"C:\\Users\\li\\AppData\\Roaming", local, "Users/li/AppData/Roaming/ai.corvane.vpn"},
#endif
      {std::nullopt, std::nullopt, "No usable local Windows profile directory: LOCALAPPDATA not set"},
      {"\\\\server\\share", "", "No usable local Windows profile directory: LOCALAPPDATA is empty"},
  };
  for (const Case& c : cases) {
    // Both variables are set for each row, nullopt included, so no row inherits a value from the
    // row before.
    env_.set("APPDATA", c.appdata);
    env_.set("LOCALAPPDATA", c.localappdata);
    auto dir = resolve_app_data_dir();
    // rfind with position 0 can match only at the start, so this is a prefix test that separates
    // error rows from folder rows.
    if (c.expected.rfind("No usable", 0) == 0) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), c.expected);
      // Where resolving fails, this variant still gives a folder, placed under the system's
      // temporary directory.
      EXPECT_EQ(app_data_dir_or_temp(), platform::temp_dir() / "ai.corvane.vpn");
    } else {
      ASSERT_TRUE(dir.ok()) << dir.error().message();
      EXPECT_EQ(*dir, root_.path() / c.expected);
      // Resolving also creates the folder with its missing parents: nothing in this test made
      // ProgramData/li/Roaming, for example.
      EXPECT_TRUE(platform::path_exists(*dir));
    }
  }
}

TEST_F(AppDataDirTest, ReportsFolderCreationFailure) {
  // The name occurs in the Roaming and the Local candidate alike, so falling back from one to the
  // other could not hide the failure.
  platform::ScopedFileFault denied(
      {.op = platform::FileOp::create_directory, .path_contains = "ai.corvane.vpn", .os_code = 5});
  EXPECT_EQ(resolve_app_data_dir().error().message(),
            "Cannot create config dir: " + platform::os_error_text(5) + " (os error 5)");
}

TEST_F(AppDataDirTest, NamedFilesAreBoundedToOneMebibyte) {
  // A missing file is a successful read holding nullopt, not an error. The star unwraps the result
  // and leaves the optional to compare.
  EXPECT_EQ(*read_app_data_file("device_id"), std::nullopt);
  // The limit is inclusive: 1048576 bytes (1024 * 1024) pass in both directions, and one byte more
  // is refused by the writer and by the reader.
  ASSERT_TRUE(write_app_data_file("exact", std::string(1048576, 'a')));
  auto exact = read_app_data_file("exact");
  ASSERT_TRUE(exact.ok() && exact->has_value());
  EXPECT_EQ((*exact)->size(), 1048576u);

  EXPECT_EQ(write_app_data_file("big", std::string(1048577, 'a')).error().message(),
            "Cannot write big: value exceeds 1048576 bytes");
  // The writer has just refused this size, so the file is planted directly. The folder exists
  // because "exact" was written first.
  ASSERT_TRUE(platform::write_file(data_dir() / "big", std::string(1048577, 'a')));
  EXPECT_EQ(read_app_data_file("big").error().message(), "Cannot read big: file exceeds 1048576 bytes");
}

TEST_F(AppDataDirTest, ReadRefusesFoldersAndBadUtf8) {
  // Creates the data folder, which the entries planted below need as their parent.
  ASSERT_TRUE(resolve_app_data_dir().ok());
  ASSERT_TRUE(platform::create_dir(data_dir() / "folder"));
  EXPECT_EQ(read_app_data_file("folder").error().message(), "Cannot read folder: not a regular file");
  // The byte 0xff cannot occur in UTF-8. It follows "ok", at offsets 0 and 1, so the error gives
  // index 2.
  ASSERT_TRUE(platform::write_file(data_dir() / "bad", "ok\xff"));
  EXPECT_EQ(read_app_data_file("bad").error().message(),
            "Cannot read bad: invalid utf-8 sequence of 1 bytes from index 2");
  // The same file now fails at opening, before its content can be judged, so the system error
  // replaces the UTF-8 one.
  platform::ScopedFileFault denied({.op = platform::FileOp::open, .path_contains = "bad", .os_code = 5});
  EXPECT_EQ(read_app_data_file("bad").error().message(),
            "Cannot read bad: " + platform::os_error_text(5) + " (os error 5)");
}

TEST_F(AppDataDirTest, ReadRefusesLinks) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  ASSERT_TRUE(resolve_app_data_dir().ok());
  // The link's target is a readable regular file, so the refusal can only come from the link
  // itself.
  ASSERT_TRUE(platform::write_file(root_ / "elsewhere", "secret"));
  ASSERT_TRUE(platform::testing::make_symlink(root_ / "elsewhere", data_dir() / "link"));
  EXPECT_EQ(read_app_data_file("link").error().message(), "Cannot read link: not a regular file");
}

TEST_F(AppDataDirTest, WriteIsPrivate) {
  // The folder exists before the write makes it private.
  CORVANE_SKIP_UNDER_WINE("wine does not apply access-control lists set on an existing file");
  ASSERT_TRUE(resolve_app_data_dir().ok());
  ASSERT_TRUE(write_app_data_file("user_intent", "connected"));
  // Owner read and write only. The write also narrows the folder that holds the file, to 0700.
  EXPECT_EQ(platform::file_metadata(data_dir() / "user_intent")->mode, 0600u);
  EXPECT_EQ(platform::file_metadata(data_dir())->mode, 0700u);
}

TEST_F(AppDataDirTest, WriteReadsBackAndDeleteToleratesMissing) {
  ASSERT_TRUE(write_app_data_file("user_intent", "connected"));
  // The first star unwraps the result, the second the optional inside it.
  EXPECT_EQ(**read_app_data_file("user_intent"), "connected");
  ASSERT_TRUE(delete_app_data_file("user_intent"));
  // The file is already gone here, and deleting it again still counts as success.
  EXPECT_TRUE(delete_app_data_file("user_intent"));
  EXPECT_EQ(*read_app_data_file("user_intent"), std::nullopt);

  // The new content reaches its final name by a rename, so failing that step gives the "atomically
  // replace" error.
  platform::ScopedFileFault held(
      {.op = platform::FileOp::rename, .path_contains = "user_intent", .os_code = 32});
  EXPECT_EQ(write_app_data_file("user_intent", "x").error().message(),
            "Cannot write user_intent: atomically replace private file: " + platform::os_error_text(32) +
                " (os error 32)");
  // The file must really exist: the failed removal below then has to be reported and cannot pass
  // as a missing file.
  ASSERT_TRUE(platform::write_file(data_dir() / "held", "x"));
  platform::ScopedFileFault locked({.op = platform::FileOp::remove, .path_contains = "held", .os_code = 5});
  EXPECT_EQ(delete_app_data_file("held").error().message(),
            "Cannot delete held: " + platform::os_error_text(5) + " (os error 5)");
}

}  // namespace
}  // namespace corvane
