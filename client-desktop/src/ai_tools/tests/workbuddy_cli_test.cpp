/*
 * Checks how the client finds and runs the WorkBuddy command line, from pure text helpers up to
 * whole runs of a fake installation. The parsing and clean-up rules come first, then the searches
 * for Node and for the program, then runs whose output, failures and time limit are compared with
 * exact user texts. The searches read environment variables and the registry, so those tests set
 * what they need through scoped guards and build their files in a temporary folder. Runs are
 * coroutines, and run_task drives each one to its end before the checks go on.
 */
#include "ai_tools/workbuddy_cli.h"

#include <gtest/gtest.h>

#include "fake_workbuddy/fake_workbuddy.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_registry.h"
#include "platform/testing/temp_folder.h"
#include "test_support.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempFolder;
using testing::run_task;

// Parsing is lenient and the support check is separate: repeated "v" prefixes and plus signs are
// accepted, while two-part or empty text gives no version. "v18.20.8-rc.1" reads as 18.20.1,
// because the last number comes from the text after the final dot, so it falls below the minimum
// of 18.20.8.
TEST(WorkBuddyCli, NodeVersionReports) {
  struct Case {
    std::string report;
    std::optional<std::array<std::uint32_t, 3>> version;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"v18.20.8\n", std::array<std::uint32_t, 3>{18, 20, 8}, true},
      {"v18.20.7", std::array<std::uint32_t, 3>{18, 20, 7}, false},
      {"18.21.0", std::array<std::uint32_t, 3>{18, 21, 0}, true},
      {"vv20.0.0", std::array<std::uint32_t, 3>{20, 0, 0}, true},
      {"v18.20.8-rc.1", std::array<std::uint32_t, 3>{18, 20, 1}, false},
      {"+19.+0.+0", std::array<std::uint32_t, 3>{19, 0, 0}, true},
      {"v18.20", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto version = parse_node_version(c.report);
    EXPECT_EQ(version, c.version);
    // The && stops before an empty version is dereferenced, so a report that cannot be parsed also
    // counts as unsupported.
    EXPECT_EQ(version && is_supported_node_version(*version), c.supported);
  }
}

TEST(WorkBuddyCli, SanitizedOutputAndPathLists) {
  // The newline, the tab and the DEL character each become one space, and the trailing space is
  // kept.
  EXPECT_EQ(sanitize_cli_output("a\nb\tc\x7F"), "a b c ");
  // Exactly 512 bytes is still within the limit, so no ellipsis is added; the next check goes
  // beyond it.
  EXPECT_EQ(sanitize_cli_output(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(sanitize_cli_output(std::string(10000, 'x')), std::string(512, 'x') + "…");
  std::string accents;
  // The limit counts bytes, not characters: "é" takes two bytes in UTF-8, so 300 of them are 600
  // bytes and 256 of them fill the 512.
  for (int i = 0; i < 300; ++i) accents += "é";
  std::string cut;
  for (int i = 0; i < 256; ++i) cut += "é";
  EXPECT_EQ(sanitize_cli_output(accents), cut + "…");
  // This is 513 bytes, and a cut at byte 512 would split the "é". The whole character is dropped
  // instead, which leaves 511 bytes before the ellipsis.
  std::string odd = std::string(511, 'x') + "é";
  EXPECT_EQ(sanitize_cli_output(odd), std::string(511, 'x') + "…");

  // Quotes protect the semicolon inside "b;c" and are removed from the entry; the empty entry
  // between the two semicolons is dropped.
  EXPECT_EQ(split_path_list("a;\"b;c\";;d"), (std::vector<std::string>{"a", "b;c", "d"}));
}

// The variable names a Node that exists but reports 18.20.7, so the search must go on to PATH,
// pass over "relative" and reach the 20.1.0 copy. An unsupported candidate is skipped, not treated
// as a final error.
TEST(WorkBuddyCli, FindsTheFirstSupportedNodeFromAbsoluteCandidates) {
  TempFolder temp;
  auto old_node = testkit::install_node_reporting(temp / "old", "v18.20.7");
  ASSERT_TRUE(old_node) << old_node.error().message();
  ASSERT_TRUE(testkit::install_node_reporting(temp / "new", "v20.1.0"));
  const WorkBuddyCliLocation location{temp / "wb" / "WorkBuddy.exe", temp / "wb" / "codebuddy"};
  ScopedEnv env;
  env.set("CORVANE_WORKBUDDY_NODE", old_node->string());
  env.set("PATH", "relative;" + (temp / "new").string());
  auto node = find_node_runtime(location);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(*node, platform::canonical_path(temp / "new" / "node.exe").value());
  // A folder in the system's canonical form (on Windows "\\?\C:\...") is absolute too.
  env.set("PATH", platform::path_text(platform::canonical_path(temp / "new").value()));
  node = find_node_runtime(location);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(*node, platform::canonical_path(temp / "new" / "node.exe").value());

  // The too-old Node is still named by CORVANE_WORKBUDDY_NODE here, so having some Node is not
  // enough to avoid the error.
  env.set("PATH", "");
  EXPECT_EQ(find_node_runtime(location).error().message(),
            "WorkBuddy 官方 CLI 需要 Node.js 18.20.8 或更高版本。未找到可用运行时，请先安装或更新 Node.js");

  // A relative PATH entry is never used, even when it would resolve from the working folder.
  const fs::path here = fs::current_path();
  // From this folder "new" would lead to the same Node that was found above, so a failed search
  // shows that the entry was refused for being relative. The working folder belongs to the whole
  // process and is put back before the result is checked.
  fs::current_path(temp.path());
  env.set("PATH", "new");
  auto relative = find_node_runtime(location);
  fs::current_path(here);
  EXPECT_FALSE(relative);
}

TEST(WorkBuddyCli, LocatesTheInstallation) {
  TempFolder temp;
  auto fake = testkit::FakeWorkBuddy::install(temp / "local" / "Programs");
  ASSERT_TRUE(fake) << fake.error().message();
  platform::testing::ScopedRegistry registry;
  ScopedEnv env;
  // The override and both program folders are cleared so that LOCALAPPDATA is the one variable set
  // here that leads to an installation.
  env.set("CORVANE_WORKBUDDY_EXECUTABLE", std::nullopt);
  env.set("ProgramFiles", std::nullopt);
  env.set("ProgramFiles(x86)", std::nullopt);
  env.set("LOCALAPPDATA", (temp / "local").string());
  auto found = find_workbuddy_cli();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->program_path, platform::canonical_path(fake->program_path()).value());
  EXPECT_EQ(found->cli_path, platform::canonical_path(fake->cli_path()).value());
  env.set("LOCALAPPDATA", platform::path_text(platform::canonical_path(temp / "local").value()));
  found = find_workbuddy_cli();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->program_path, platform::canonical_path(fake->program_path()).value());

  // The override replaces the search, also when it names nothing.
  env.set("CORVANE_WORKBUDDY_EXECUTABLE", (temp / "missing.exe").string());
  // LOCALAPPDATA still points to a working installation, so this failure shows that a bad override
  // does not fall back to the search.
  auto overridden = find_workbuddy_cli();
  ASSERT_FALSE(overridden);
  EXPECT_TRUE(overridden.error().message().starts_with("无法规范化 WorkBuddy 主程序路径："))
      << overridden.error().message();

  ASSERT_TRUE(platform::create_dir_all(temp / "lonely"));
  // An empty file is enough to pass the program check, which leaves the absent script beside it as
  // the reason for the failure.
  ASSERT_TRUE(platform::write_file(temp / "lonely" / "WorkBuddy.exe", ""));
  auto no_script = workbuddy_cli_from_program(temp / "lonely" / "WorkBuddy.exe");
  ASSERT_FALSE(no_script);
  EXPECT_TRUE(no_script.error().message().starts_with("未找到 WorkBuddy 官方 CLI："))
      << no_script.error().message();
  // The folder exists, so it gets past path resolution and fails the file type check; the relative
  // path below is already refused during resolution.
  EXPECT_EQ(workbuddy_cli_from_program(temp.path()).error().message(), "WorkBuddy 主程序不是普通文件");
  EXPECT_EQ(workbuddy_cli_from_program("lonely/WorkBuddy.exe").error().message(),
            "无法规范化 WorkBuddy 主程序路径：the path is not absolute");
}

TEST(WorkBuddyCli, RegistryEntriesAreCandidatesInPathOrder) {
  TempFolder temp;
  platform::testing::ScopedRegistry registry;
  ScopedEnv env;
  for (const char* variable :
       {"CORVANE_WORKBUDDY_EXECUTABLE", "LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    env.set(variable, std::nullopt);
  }
  auto first = testkit::FakeWorkBuddy::install(temp / "a");
  auto second = testkit::FakeWorkBuddy::install(temp / "b");
  ASSERT_TRUE(first && second);
  using platform::RegistryKey;
  using platform::RegistryRoot;
  using platform::RegistryValue;
  const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // A product whose name only begins with "WorkBuddy" is not WorkBuddy.
  auto helper = RegistryKey::create(RegistryRoot::local_machine, uninstall + "\\helper");
  // The helper entry points to the first installation, whose path sorts before the second. If its
  // name were accepted, the search below would return the first one and the check would fail.
  ASSERT_TRUE(helper);
  ASSERT_TRUE(helper->set_value("DisplayName", RegistryValue::string_value("WorkBuddy Helper")));
  ASSERT_TRUE(helper->set_value("InstallLocation",
                                RegistryValue::string_value(first->program_path().parent_path().string())));
  auto product = RegistryKey::create(RegistryRoot::current_user, uninstall + "\\{wb}");
  ASSERT_TRUE(product);
  // The lower-case name must still match, so the comparison ignores case.
  ASSERT_TRUE(product->set_value("DisplayName", RegistryValue::string_value("workbuddy")));
  // An icon value can carry quotes and an icon index, as in "path",0; both must be stripped before
  // the path can be used.
  ASSERT_TRUE(product->set_value(
      "DisplayIcon", RegistryValue::string_value("\"" + second->program_path().string() + "\",0")));
  auto found = find_workbuddy_cli();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->program_path, platform::canonical_path(second->program_path()).value());

  // A second installation whose path sorts first is tried first.
  auto app_path = RegistryKey::create(
      RegistryRoot::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\WorkBuddy.exe");
  ASSERT_TRUE(app_path);
  ASSERT_TRUE(
      app_path->set_value("", RegistryValue::string_value("\"" + first->program_path().string() + "\"")));
  found = find_workbuddy_cli();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->program_path, platform::canonical_path(first->program_path()).value());
}

TEST(WorkBuddyCli, RunsReportFailuresTimeOutsAndTheChildsEnvironment) {
  TempFolder temp;
  auto fake = testkit::FakeWorkBuddy::install(temp.path());
  ASSERT_TRUE(fake) << fake.error().message();
  const WorkBuddyCliLocation location{fake->program_path(), fake->cli_path()};
  const fs::path config = temp / "config";
  const std::vector<std::string> list{"plugin", "marketplace", "list"};
  ScopedEnv env;
  // Both variables are set in the parent so that the null values in the call log prove they were
  // removed for the child. Node would otherwise try to load the file that does not exist.
  env.set("NODE_OPTIONS", "--require=/nonexistent.js");
  env.set("ELECTRON_RUN_AS_NODE", "1");

  const WorkBuddyCliTimings timings;
  auto listed = run_task(run_workbuddy_cli(location, fake->node_path(), config, list, timings));
  ASSERT_TRUE(listed) << listed.error().message();
  // Output of a successful run comes back unchanged, including its line end; only failure texts
  // are cleaned.
  EXPECT_EQ(*listed, "[]\n");
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0]["args"], (Json{"plugin", "marketplace", "list"}));
  EXPECT_EQ(fake->calls()[0]["config_dir"], config.string());
  EXPECT_TRUE(fake->calls()[0]["node_options"].is_null());
  EXPECT_TRUE(fake->calls()[0]["electron_run_as_node"].is_null());

  std::string noisy;
  for (int i = 0; i < 2000; ++i) noisy += "oops\n";
  ASSERT_TRUE(fake->set_behaviour(Json{{"fail", {{"status", 1}, {"stderr", noisy}}}}));
  auto failed = run_task(run_workbuddy_cli(location, fake->node_path(), config, list, timings));
  ASSERT_FALSE(failed);
  std::string shown;
  // The 2000 lines are 10000 bytes, and each newline becomes a space. 103 repeats give 515 bytes,
  // just enough to take the expected 512: 102 whole "oops " and then "oo".
  for (int i = 0; i < 103; ++i) shown += "oops ";
  EXPECT_EQ(failed.error().message(), "WorkBuddy CLI 执行失败：" + shown.substr(0, 512) + "…");

  // With nothing set for stderr the message is taken from stdout, trimmed at both ends.
  ASSERT_TRUE(fake->set_behaviour(Json{{"fail", {{"status", 3}, {"stdout", "  from stdout \n"}}}}));
  failed = run_task(run_workbuddy_cli(location, fake->node_path(), config, list, timings));
  EXPECT_EQ(failed.error().message(), "WorkBuddy CLI 执行失败：from stdout");

  ASSERT_TRUE(fake->set_behaviour(Json{{"hang", true}}));
  WorkBuddyCliTimings short_limit;
  short_limit.run_limit = std::chrono::milliseconds(500);
  auto hung = run_task(run_workbuddy_cli(location, fake->node_path(), config, list, short_limit));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "WorkBuddy CLI 操作超时，未确认配置结果");
}

}  // namespace
}  // namespace corvane::client
