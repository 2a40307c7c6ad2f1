/*
 * Exercises the shared file layer under the tool configurations: guarded JSON reads, replacement
 * through a temporary file and a rename, backups under generated names, and the name and folder
 * checks that rollbacks need. Most tests work on real files in a temporary folder, and injected
 * faults or a killed child process stand in for a failing system. After a failed write they look
 * at the old content as well as the folder listing, since a leftover temporary file matters as
 * much as a damaged target. Error texts are compared because they carry the label of the tool
 * concerned.
 */
#include "ai_tools/managed_files.h"

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/retry.h"
#ifndef _WIN32
#include "platform/testing/killed_writer.h"
#endif
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "test_support.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
using platform::testing::TempFolder;
using testing::folder_names;
using testing::read_text;

TEST(ManagedFiles, GuardedReadsAnswerEachKindOfFile) {
  TempFolder temp;
  // One bracket, limit minus two spaces and one bracket make exactly kManagedFileLimit bytes that
  // parse as an empty array. One more space is still valid JSON, so the last case can only be
  // refused for its size.
  const std::string big_valid = "[" + std::string(kManagedFileLimit - 2, ' ') + "]";
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: absent
    std::string label;
    std::string expected;  // compact JSON, or the error text
  };
  // What an absent file reads as depends on the label: an array for WorkBuddy, whose models file
  // is a list, and an object for the other two labels here.
  const std::vector<Case> cases = {
      {"absent object", std::nullopt, "OpenCode", "{}"},
      {"absent array for WorkBuddy", std::nullopt, "WorkBuddy", "[]"},
      {"absent object for MCP", std::nullopt, "WorkBuddy MCP", "{}"},
      {"duplicate key keeps the later value", R"({"b":1,"a":2,"b":3})", "WorkBuddy MCP", R"({"a":2,"b":3})"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "WorkBuddy MCP",
       "WorkBuddy MCP 配置不是有效 JSON；Corvane Zuro 未修改文件"},
      {"comment", "{// note\n}", "WorkBuddy", "WorkBuddy 配置不是有效 JSON；Corvane Zuro 未修改文件"},
      {"trailing comma", R"({"a":1,})", "WorkBuddy", "WorkBuddy 配置不是有效 JSON；Corvane Zuro 未修改文件"},
      {"empty file", "", "WorkBuddy MCP", "WorkBuddy MCP 配置不是有效 JSON；Corvane Zuro 未修改文件"},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", "WorkBuddy",
       "无法读取 WorkBuddy 配置：stream did not contain valid UTF-8"},
      {"exactly 2 MiB", big_valid, "WorkBuddy", "[]"},
      {"2 MiB + 1", big_valid + " ", "WorkBuddy", "WorkBuddy 配置不是普通文件或超过 2 MiB，已停止自动修改"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the same path, so the file of the case before is removed first; without that,
    // an absent case could read old content. The result of the removal is ignored because there
    // may be nothing to remove.
    const fs::path path = temp / "file.json";
    (void)platform::remove_file(path);
    if (c.content) {
      ASSERT_TRUE(platform::write_file(path, *c.content));
    }
    // Folding the value and the error into one string lets the table hold a single expected text
    // for both outcomes.
    auto read = read_managed_json(path, c.label);
    EXPECT_EQ(read ? read->dump() : read.error().message(), c.expected);
  }

  // OpenCode's own texts, and a folder where the file should be.
  ASSERT_TRUE(platform::write_file(temp / "opencode.json", "{\n  // comment\n}"));
  // The same kind of content under the WorkBuddy label gives the general "not valid JSON" text;
  // the OpenCode reader instead tells the user to take the comments out.
  EXPECT_EQ(read_opencode_config(temp / "opencode.json").error().message(),
            "OpenCode 配置包含 JSONC 注释或无效 JSON；请移除注释后重试，Corvane Zuro 未修改文件");
  // A folder shares its error text with an oversized file, since one message covers both "not a
  // regular file" and "over 2 MiB".
  ASSERT_TRUE(platform::create_dir(temp / "folder.json"));
  EXPECT_EQ(read_opencode_config(temp / "folder.json").error().message(),
            "OpenCode 配置不是普通文件或超过 2 MiB，已停止自动修改");
}

TEST(ManagedFiles, ALinkToTheUsersFileIsFollowed) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  TempFolder temp;
  ASSERT_TRUE(platform::write_file(temp / "real.json", R"({"linked":true})"));
  ASSERT_TRUE(platform::testing::make_symlink(temp / "real.json", temp / "link.json"));
  // The content comes from real.json, so the check for a regular file must look at the link's
  // target rather than at the link.
  EXPECT_EQ(read_managed_json(temp / "link.json", kWorkBuddyMcpLabel).value(), (Json{{"linked", true}}));
}

TEST(ManagedFiles, OnlyNotFoundCountsAsAbsent) {
  TempFolder temp;
  const fs::path path = temp / "models.json";
  ASSERT_TRUE(platform::write_file(path, "[1]"));
  // The file exists, but asking for its metadata fails until the end of the test. Taking that for
  // "absent" would make the read answer an empty list, and the next write would then drop the
  // user's entries; the backup would report that there was nothing to copy.
  platform::ScopedFileFault denied(
      {.op = platform::FileOp::metadata, .path_contains = "models.json", .os_code = 5});
  auto read = read_managed_json(path, kWorkBuddyLabel);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("无法读取配置属性：")) << read.error().message();
  auto backup = create_unique_backup(path, "models.json.backup-");
  ASSERT_FALSE(backup);
  EXPECT_TRUE(backup.error().message().starts_with("无法读取 WorkBuddy 待备份配置："))
      << backup.error().message();
}

TEST(ManagedFiles, WritesTheManagedTextForm) {
  TempFolder temp;
  const fs::path path = temp / "a" / "b" / "c.json";
  Json value = Json::parse(R"({"z":1e3,"a":{"y":"é\t\u0001","b":[]},"m":{}})");
  ASSERT_TRUE(write_json_atomically(path, value, kOpenCodeLabel));
  EXPECT_EQ(
      read_text(path),
      "{\n  \"a\": {\n    \"b\": [],\n    \"y\": \"é\\t\\u0001\"\n  },\n  \"m\": {},\n  \"z\": 1000.0\n}\n");
  // The folders a and b did not exist, so the write creates them. The listing holds the target
  // alone, which shows that the temporary file is gone after a success.
  EXPECT_EQ(folder_names(path.parent_path()), std::vector<std::string>{"c.json"});

  // Plain text gets its closing newline from the writer, as the JSON form does.
  ASSERT_TRUE(write_text_atomically(temp / "t.yaml", "a: 1", "VA-vozez"));
  EXPECT_EQ(read_text(temp / "t.yaml"), "a: 1\n");
}

TEST(ManagedFiles, ASharingViolationLeavesTheTargetAndNoTemporaryFile) {
  TempFolder temp;
  const fs::path path = temp / "opencode.json";
  ASSERT_TRUE(platform::write_file(path, "{\"old\":true}\n"));
  std::vector<std::chrono::milliseconds> waits;
  // The recorder replaces the real sleep between retries, so the test can check the waits without
  // spending them.
  platform::set_retry_sleep_for_testing([&](std::chrono::milliseconds wait) { waits.push_back(wait); });
  // The lambda limits the fault to this one write: it is lifted on return, before the folder is
  // inspected.
  Status written = [&] {
    platform::ScopedFileFault busy(
        {.op = platform::FileOp::rename, .path_contains = "opencode.json", .os_code = 32});
    return write_json_atomically(path, Json{{"new", true}}, kOpenCodeLabel);
  }();
  // The hook holds a reference to the local waits and outlives this function if it is left in
  // place. It is reset before the assertions below, because a failing ASSERT returns at once and
  // would skip the reset.
  platform::set_retry_sleep_for_testing({});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("无法原子替换 OpenCode 配置："))
      << written.error().message();
  // The injected code 32 is 0x20, which shows up as the last digits of 0x80070020.
  EXPECT_NE(written.error().message().find("(0x80070020)"), std::string::npos) << written.error().message();
  // Three waits, each twice the one before, 175 ms in all; after them the write gives up and
  // reports the rename's error.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(25),
                                                           std::chrono::milliseconds(50),
                                                           std::chrono::milliseconds(100)}));
  EXPECT_EQ(read_text(path), "{\"old\":true}\n");
  EXPECT_EQ(folder_names(temp.path()), std::vector<std::string>{"opencode.json"});
}

TEST(ManagedFiles, BackupsAreNewFilesNamedByThePattern) {
  TempFolder temp;
  const fs::path path = temp / "models.json";
  // With no file to copy, the call succeeds with an empty optional. Callers must therefore check
  // both the result and the optional inside it, as the assertion below does.
  EXPECT_EQ(create_unique_backup(path, "models.json.backup-").value(), std::nullopt);
  ASSERT_TRUE(platform::write_file(path, "[1]"));
  auto backup = create_unique_backup(path, "models.json.backup-");
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ((*backup)->parent_path(), temp.path());
  EXPECT_TRUE(is_managed_backup_name((*backup)->filename().string(), "models.json.backup-"));
  EXPECT_EQ(read_text(**backup), "[1]");

  // An existing name is never overwritten.
  Status copied = copy_to_new_backup(path, **backup, "OpenCode");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("无法创建 OpenCode 配置备份："))
      << copied.error().message();
  EXPECT_EQ(read_text(**backup), "[1]");

  // A copy that fails part-way leaves no partial file.
  platform::ScopedFileFault full(
      {.op = platform::FileOp::write, .path_contains = "partial-copy", .os_code = 112});
  // The fault picks its file by a piece of the path, so the source models.json can still be read
  // and only the writing of the copy fails.
  copied = copy_to_new_backup(path, temp / "partial-copy", "OpenCode");
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().message().starts_with("无法写入 OpenCode 配置备份："))
      << copied.error().message();
  EXPECT_FALSE(platform::path_exists(temp / "partial-copy"));
}

#ifndef _WIN32  // Windows has no fork: the killed writer runs in a forked child
// A writer killed between its temporary file and the rename leaves the temporary file behind;
// the next write of the same file removes it.
TEST(ManagedFiles, TheNextWriteRemovesWhatAKilledWriterLeft) {
  // Lets one loop body drive the JSON writer and the plain text writer, each with a file name of
  // its own kind.
  struct Writer {
    const char* name;
    const char* file;
    std::function<Status(const fs::path&, std::string_view)> write;
  };
  const Writer writers[] = {
      {"JSON", "opencode.json",
       [](const fs::path& target, std::string_view value) {
         return write_json_atomically(target, Json{{"v", value}}, kOpenCodeLabel);
       }},
      {"text", "settings.yml",
       [](const fs::path& target, std::string_view value) {
         return write_text_atomically(target, value, "VA-vozez");
       }},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempFolder temp;
    const fs::path target = temp / writer.file;
    ASSERT_TRUE(writer.write(target, "first"));
    // The first write has already put a whole file in place, so the killed one is a replacement.
    // -9 is what the helper answers for a killed child; a writer that finished or failed by itself
    // would not give it.
    ASSERT_EQ(
        platform::testing::write_killed_before_rename(target, [&] { return writer.write(target, "lost"); }),
        -9);
    // Two names are the target and the leftover. Without this check the last one could pass simply
    // because nothing had been left behind.
    ASSERT_EQ(folder_names(temp.path()).size(), 2u) << "the killed writer's temporary file";
    ASSERT_TRUE(writer.write(target, "second"));
    EXPECT_EQ(folder_names(temp.path()), std::vector<std::string>{writer.file});
  }
}

// A backup writer killed in the middle of its copy leaves no file under a backup's name, which a
// rollback would take for a whole backup; its temporary file goes with the clean-up of the
// file's backups. Killed with every byte written, before the copy is named, the same.
TEST(ManagedFiles, ABackupWriterKilledMidCopyLeavesNoBackup) {
  for (const platform::FileOp op : {platform::FileOp::write, platform::FileOp::flush}) {
    SCOPED_TRACE(op == platform::FileOp::write ? "killed at its first write" : "killed at its flush");
    TempFolder temp;
    const fs::path file = temp / "models.json";
    ASSERT_TRUE(platform::write_file(file, "[" + std::string(200000, ' ') + "]"));
    // The fault is set inside the forked child, so it exists only in the child's memory and the
    // parent's later calls run normally. The 0 or 1 would be returned only if the child lived
    // through the fault.
    platform::testing::ForkedChild child([&](platform::testing::ForkedChild&) {
      platform::inject_file_fault(
          platform::FileFault{op, "models.json.backup-", 0, -1, /*end_process=*/true});
      return create_unique_backup(file, "models.json.backup-") ? 0 : 1;
    });
    ASSERT_EQ(child.wait(), -9);
    for (const std::string& name : folder_names(temp.path()))
      EXPECT_FALSE(is_managed_backup_name(name, "models.json.backup-")) << name;
    ASSERT_EQ(folder_names(temp.path()).size(), 2u) << "the killed writer's temporary file";
    // The clean-up is given the configuration file, not the leftover's name, and finds the
    // temporary files that belong to that file's backups.
    remove_stale_backup_temporaries(file);
    EXPECT_EQ(folder_names(temp.path()), std::vector<std::string>{"models.json"});
  }
}
#endif

// Rewrites and backups keep the original's access rules (here its permission bits): a private
// configuration holding a capability or the user's own keys stays private, and so do its copies;
// a file that was shared stays shared. New files are private.
TEST(ManagedFiles, RewritesAndBackupsKeepTheOriginalsAccess) {
  // The mask keeps the nine permission bits and drops whatever else the mode holds, so the result
  // compares directly with values such as 0600.
  const auto mode_of = [](const fs::path& path) { return platform::file_metadata(path)->mode & 0777; };
  TempFolder fresh;
  ASSERT_TRUE(write_json_atomically(fresh / "new.json", Json{{"apiKey", "cvlink_x"}}, kOpenCodeLabel));
  ASSERT_TRUE(write_text_atomically(fresh / "new.yaml", "a: 1", "VA-vozez"));
  EXPECT_EQ(mode_of(fresh / "new.json"), 0600u);
  EXPECT_EQ(mode_of(fresh / "new.yaml"), 0600u);

  // 0600 comes first, so under wine that round has run before the skip is reached at 0640.
  for (const std::uint32_t original : {0600u, 0640u, 0644u}) {
    SCOPED_TRACE(original);
    if (original != 0600u) {
      CORVANE_SKIP_UNDER_WINE(
          "wine keeps of an access list only what the file's Unix mode holds, so rules set on an existing "
          "file do not read back");
    }
    TempFolder temp;
    const fs::path json = temp / "opencode.json";
    const fs::path yaml = temp / ".credentials.yaml";
    ASSERT_TRUE(platform::write_file(json, "{}\n"));
    ASSERT_TRUE(platform::write_file(yaml, "version: 1\n"));
    // The mode is set after the file is written, so the round does not depend on the mode
    // write_file gives to a new file.
    ASSERT_TRUE(platform::set_permissions(json, original));
    ASSERT_TRUE(platform::set_permissions(yaml, original));
    // As the system keeps them (Windows has one class for group and others: 0640 reads as 0644).
    const std::uint32_t kept = mode_of(json);
    // The owner's bits must match exactly; for the rest only "none" against "some" has to agree.
    // Asking for 0640 and getting 0644 passes, because 040 and 044 are both non-zero.
    ASSERT_EQ(kept & 0700, original & 0700);
    ASSERT_EQ((kept & 077) == 0, (original & 077) == 0);

    // The next calls go through each way of making or replacing a file here: a backup, a copy to a
    // given name, a copy before a rollback, and a rewrite as JSON and as text.
    auto backup = create_unique_backup(json, "opencode.json.backup-");
    ASSERT_TRUE(backup && *backup);
    ASSERT_TRUE(copy_to_new_backup(yaml, temp / "credentials-copy", "VA-vozez"));
    ASSERT_TRUE(keep_before_rollback_copy(json, "opencode.json.before-rollback-", kOpenCodeLabel));
    ASSERT_TRUE(write_json_atomically(json, Json{{"apiKey", "cvlink_x"}}, kOpenCodeLabel));
    ASSERT_TRUE(write_text_atomically(yaml, "version: 1\nrefs: {}", "VA-vozez"));
    // Going through the folder listing also covers the copies whose generated names the test does
    // not know.
    for (const std::string& name : folder_names(temp.path())) {
      EXPECT_EQ(mode_of(temp / name), kept) << name;
    }
  }
}

TEST(ManagedFiles, BackupNamesAndFolderComparison) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  // A backup's name is the prefix, decimal digits, a hyphen and exactly 32 lowercase hexadecimal
  // digits. The refusals below each break one part: nothing after the prefix, another prefix, 33
  // digits, uppercase digits, and a letter before the number.
  EXPECT_TRUE(is_managed_backup_name("mcp.json.backup-1700000000-" + hex32, "mcp.json.backup-"));
  EXPECT_FALSE(is_managed_backup_name("mcp.json.backup-", "mcp.json.backup-"));
  EXPECT_FALSE(is_managed_backup_name("mcp.json.before-rollback-1-" + hex32, "mcp.json.backup-"));
  EXPECT_FALSE(is_managed_backup_name("mcp.json.backup-1-" + hex32 + "0", "mcp.json.backup-"));
  EXPECT_FALSE(
      is_managed_backup_name("mcp.json.backup-1-0123456789ABCDEF0123456789abcdef", "mcp.json.backup-"));
  EXPECT_FALSE(is_managed_backup_name("mcp.json.backup-x1-" + hex32, "mcp.json.backup-"));

  // The comparison works on text: the case of the drive letter, the kind of slash, doubled
  // slashes, a trailing slash and "." parts make no difference.
  EXPECT_TRUE(same_folder_text("C:\\Users\\a\\.workbuddy", "c:/Users/a//.workbuddy/"));
  EXPECT_TRUE(same_folder_text("/home/a/./x", "/home/a/x"));
  EXPECT_FALSE(same_folder_text("/home/a/x", "/home/a/X"));
  // ".." is not folded away: if y were a link, y/.. could lead to a folder other than /home/a. The
  // case of folder names counts as well, as the line above shows.
  EXPECT_FALSE(same_folder_text("/home/a/x", "/home/a/y/../x"));
  EXPECT_FALSE(same_folder_text("\\\\?\\C:\\x", "C:\\x"));
  EXPECT_FALSE(same_folder_text("", "/x"));
}

}  // namespace
}  // namespace corvane::client
