/*
 * Checks the writers that add Corvane's models and MCP launcher to the OpenCode and WorkBuddy
 * configurations, and the rollbacks that undo them. Each writer reads the existing file, replaces
 * only its own entries, and writes only when something differs, first making a backup if a file
 * was there; the path of that backup is what a rollback later takes. The paths come from
 * environment variables, which the fixture points into a temporary folder. The tests compare bytes
 * and folder listings, so a refused or needless write must leave no trace.
 */
#include "ai_tools/model_configs.h"

#include <gtest/gtest.h>

#include "ai_tools/managed_files.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/symlink.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "test_support.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempFolder;
using testing::folder_names;
using testing::read_text;

// Two different capabilities let a test write a configuration again with a changed key, which has
// to count as a change and so produce a backup.
const std::string kCapability = "cvlink_" + std::string(63, 'a');
const std::string kOtherCapability = "cvlink_" + std::string(63, 'b');

// An entry with nothing but an id, so that the limits and support flags that get written are the
// writers' own defaults.
ModelCatalogEntry model(std::string id) {
  ModelCatalogEntry entry;
  entry.id = std::move(id);
  return entry;
}

// Drops the value and keeps the outcome, so that the results of the different writers fit into one
// Status variable.
template <typename T>
Status status_of(const Result<T>& result) {
  if (result) return Status{};
  return result.error();
}
Json read_json(const fs::path& path) {
  return Json::parse(read_text(path));
}

class ModelConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (temp_ / "Roaming").string());
    env_.set("USERPROFILE", (temp_ / "profile").string());
    // This variable takes precedence over USERPROFILE in workbuddy_config_dir, so a value set on
    // the machine running the tests would otherwise lead them out of the temporary folder.
    env_.set("CODEBUDDY_CONFIG_DIR", std::nullopt);
  }
  fs::path opencode() const { return temp_ / "Roaming" / "opencode" / "opencode.json"; }
  fs::path models() const { return temp_ / "profile" / ".workbuddy" / "models.json"; }
  fs::path mcp() const { return temp_ / "profile" / ".workbuddy" / "mcp.json"; }

  TempFolder temp_;
  ScopedEnv env_;
};

TEST_F(ModelConfigs, OpenCodeFreshRerunAndChange) {
  auto path = opencode_config_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, opencode());

  auto first = write_opencode_config(*path, {"m1", "m2", "m1"}, kCapability);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->backup_path, std::nullopt);
  // The result repeats the ids as they were given, duplicates included, while the file keys its
  // models by id: three ids here become two entries.
  EXPECT_EQ(first->models, (std::vector<std::string>{"m1", "m2", "m1"}));
  const Json entry = read_json(opencode())["provider"]["corvane-private"];
  EXPECT_EQ(entry["options"], (Json{{"apiKey", kCapability}, {"baseURL", "http://127.0.0.1:17631/v1"}}));
  EXPECT_EQ(entry["models"].size(), 2u);
  // A model without limits of its own gets 131072 for context and 32768 for output, and its id as
  // its name.
  EXPECT_EQ(entry["models"]["m2"],
            (Json{{"limit", {{"context", 131072}, {"output", 32768}}}, {"name", "m2"}}));
  EXPECT_EQ(entry["name"], "Corvane 私有模型");
  EXPECT_EQ(entry["npm"], "@ai-sdk/openai-compatible");

  // The modification time is kept along with the bytes, because equal bytes alone would also
  // result from writing the same content a second time.
  const auto written_at = platform::file_metadata(opencode())->modified;
  const std::string bytes = read_text(opencode());
  auto again = write_opencode_config(*path, {"m1", "m2", "m1"}, kCapability);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->backup_path, std::nullopt);
  EXPECT_EQ(read_text(opencode()), bytes);
  EXPECT_EQ(platform::file_metadata(opencode())->modified, written_at);

  // One model fewer and another capability make the entry differ, so this run backs up the file
  // before replacing it.
  auto changed = write_opencode_config(*path, {"m1"}, kOtherCapability);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->changed);
  ASSERT_TRUE(changed->backup_path);
  const fs::path backup(*changed->backup_path);
  EXPECT_EQ(backup.parent_path(), opencode().parent_path());
  EXPECT_TRUE(is_managed_backup_name(backup.filename().string(), "opencode.json.backup-"));
  // The backup holds the bytes from before this change, so it must be made ahead of the
  // replacement.
  EXPECT_EQ(read_text(backup), bytes);
}

TEST_F(ModelConfigs, OpenCodeKeepsOtherDataAndReplacesADifferingEntry) {
  ASSERT_TRUE(platform::create_dir_all(opencode().parent_path()));
  // The same entry, except that a limit is written as a floating-point number.
  ASSERT_TRUE(platform::write_file(opencode(), R"({"z":1,"provider":{"other":{"x":1},"corvane-private":{
    "options":{"baseURL":"http://127.0.0.1:17631/v1","apiKey":")" +
                                                   kCapability + R"("},
    "npm":"@ai-sdk/openai-compatible","name":"Corvane 私有模型",
    "models":{"m1":{"name":"m1","limit":{"context":131072.0,"output":32768}}}}}})"));
  auto written = write_opencode_config(opencode(), {"m1"}, kCapability);
  ASSERT_TRUE(written) << written.error().message();
  // The JSON library's == calls 131072.0 and 131072 equal, so a plain comparison would find
  // nothing to do here. The writer has to tell the two number types apart for this to count as a
  // change.
  EXPECT_TRUE(written->changed);
  EXPECT_TRUE(written->backup_path);
  const std::string text = read_text(opencode());
  // The input had "z" before "provider" and "other" before "corvane-private"; the rewrite sorts
  // the keys, so the order of the user's file is not kept, only its data.
  EXPECT_TRUE(text.starts_with("{\n  \"provider\": {\n    \"corvane-private\": {")) << text;
  EXPECT_EQ(read_json(opencode())["provider"]["other"], (Json{{"x", 1}}));
  EXPECT_EQ(read_json(opencode())["z"], 1);
  EXPECT_TRUE(read_json(opencode())["provider"]["corvane-private"]["models"]["m1"]["limit"]["context"]
                  .is_number_integer());
}

TEST_F(ModelConfigs, RefusalsLeaveTheFileAndMakeNoBackup) {
  // The file names the configuration under test and also decides which writer the loop below
  // calls.
  struct Case {
    fs::path file;
    std::string content;
    std::string expected;
  };
  // A key that is present but null is refused, unlike a missing one, which the writers simply add.
  // Putting an object in place of the null would overwrite something the user's file states.
  const std::vector<Case> cases = {
      {opencode(), R"({"provider":null})", "OpenCode provider 配置不是 JSON object，已停止自动修改"},
      {opencode(), "[]", "OpenCode 配置根节点必须是 JSON object"},
      {models(), "{}", "WorkBuddy models.json 根节点必须是 JSON array，已停止自动修改"},
      {mcp(), R"({"mcpServers":null})",
       "WorkBuddy mcp.json 的 mcpServers 必须是 JSON object，已停止自动修改"},
      {mcp(), "[]", "WorkBuddy mcp.json 根节点必须是 JSON object，已停止自动修改"},
      {mcp(), "", "WorkBuddy MCP 配置不是有效 JSON；Corvane Zuro 未修改文件"},
  };
  // The launcher path is absolute, so the MCP cases cannot be refused for the path and must fail
  // on the file's content. The program itself need not exist, because this writer does not look
  // for it.
  const std::string launcher = (temp_ / "corvane_link_mcp").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " in " + c.file.filename().string());
    ASSERT_TRUE(platform::create_dir_all(c.file.parent_path()));
    ASSERT_TRUE(platform::write_file(c.file, c.content));
    Status outcome;
    if (c.file == opencode()) {
      outcome = status_of(write_opencode_config(c.file, {"m"}, kCapability));
    } else if (c.file == models()) {
      outcome = status_of(write_workbuddy_models(c.file, {model("m")}, kCapability));
    } else {
      outcome = status_of(write_workbuddy_mcp_config(launcher));
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.expected);
    EXPECT_EQ(read_text(c.file), c.content);
    // One name means the file alone, with neither a backup nor a temporary file beside it.
    // models.json and mcp.json share a folder, so each case removes its file afterwards to keep
    // this count right for the next.
    EXPECT_EQ(folder_names(c.file.parent_path()).size(), 1u);
    (void)platform::remove_file(c.file);
  }
}

TEST_F(ModelConfigs, FoldersFromTheEnvironmentMustBeAbsolute) {
  struct Case {
    std::string variable;
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"APPDATA", std::nullopt, "APPDATA 未设置，无法定位 OpenCode"},
      {"APPDATA", "", "APPDATA 未设置，无法定位 OpenCode"},
      {"APPDATA", "relative/folder", "APPDATA 不是绝对路径，无法定位 OpenCode"},
      {"USERPROFILE", "", "USERPROFILE 未设置，无法定位 WorkBuddy"},
      {"USERPROFILE", "profile", "USERPROFILE 不是绝对路径，无法定位 WorkBuddy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value.value_or("<unset>"));
    // This inner environment puts the fixture's value back at the end of each round, so a case
    // changes one variable only. The check after the loop relies on it too, as it expects the
    // fixture's USERPROFILE again.
    ScopedEnv env;
    env.set(c.variable, c.value);
    auto path = c.variable == "APPDATA" ? opencode_config_path() : workbuddy_home_dir();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), c.expected);
  }

  EXPECT_EQ(workbuddy_config_dir().value(), temp_ / "profile" / ".workbuddy");
  {
    ScopedEnv env;
    env.set("CODEBUDDY_CONFIG_DIR", (temp_ / "cb").string());
    EXPECT_EQ(workbuddy_config_dir().value(), temp_ / "cb");
    // CODEBUDDY_CONFIG_DIR moves only the folder that workbuddy_config_dir answers.
    // workbuddy_home_dir gives the path of models.json itself and still builds it from
    // USERPROFILE.
    EXPECT_EQ(workbuddy_home_dir().value(), models());
    env.set("CODEBUDDY_CONFIG_DIR", "");
    EXPECT_EQ(workbuddy_config_dir().error().message(), "CODEBUDDY_CONFIG_DIR 必须是绝对路径");
  }
  {
    ScopedEnv env;
    env.set("USERPROFILE", std::nullopt);
    // HOMEDRIVE is cleared as well, so that the "no user folder" answer does not depend on what
    // the machine has set.
    env.set("HOMEDRIVE", std::nullopt);
    EXPECT_EQ(workbuddy_config_dir().error().message(), "无法定位当前用户目录，不能配置 WorkBuddy 市场");
    env.set("USERPROFILE", "rel");
    // The same relative USERPROFILE gets a different text here than from workbuddy_home_dir above,
    // since the two functions report for different features.
    EXPECT_EQ(workbuddy_config_dir().error().message(),
              "当前用户目录不是绝对路径，已停止配置 WorkBuddy 市场");
  }
}

// Folders and programs named in the system's canonical form (on Windows the extended-length form,
// "\\?\C:\..."), with a space and CJK in a name, are absolute too.
TEST_F(ModelConfigs, CanonicalFormsAreAbsolute) {
  // The folder must exist before its canonical form can be asked for, as the system resolves real
  // entries on the disk.
  ASSERT_TRUE(platform::create_dir_all(temp_ / "用户 li"));
  const fs::path folder = platform::canonical_path(temp_ / "用户 li").value();
  const std::string text = platform::path_text(folder);
  ScopedEnv env;
  env.set("APPDATA", text);
  env.set("USERPROFILE", text);
  EXPECT_EQ(opencode_config_path().value(), folder / "opencode" / "opencode.json");
  EXPECT_EQ(workbuddy_home_dir().value(), folder / ".workbuddy" / "models.json");
  EXPECT_EQ(workbuddy_config_dir().value(), folder / ".workbuddy");
  env.set("CODEBUDDY_CONFIG_DIR", text);
  EXPECT_EQ(workbuddy_config_dir().value(), folder);

  const fs::path launcher = folder / platform::program_file_name(kMcpLauncherStem);
  // The launcher needs a real file, because the lookup refuses a missing one. The main program
  // named below is never created: only its folder is used.
  ASSERT_TRUE(platform::write_file(launcher, ""));
  EXPECT_EQ(mcp_launcher_path_beside(folder / "corvane_vpn_client").value(), platform::path_text(launcher));
}

TEST_F(ModelConfigs, WorkBuddyModelsMergeByIdAndKeepTheUsersEntries) {
  ASSERT_TRUE(platform::create_dir_all(models().parent_path()));
  // The list mixes what a user's file may hold: an element that is not an object, a model of the
  // user's own, two entries with the same id, and a contextWindow once as a number and once as an
  // object.
  ASSERT_TRUE(platform::write_file(models(), R"([
    "note",
    {"id":"mine","name":"My model"},
    {"id":"m1","name":"renamed","extra":true,"contextWindow":128000},
    {"id":"m1","name":"second copy"},
    {"id":"m2","contextWindow":{"kept":1}}
  ])"));
  // The first two optionals are left empty in these rows and the last three are support flags. The
  // fifth value is the one for tool calls: false for m1, which comes back below as
  // supportsToolCall false.
  const std::vector<ModelCatalogEntry> catalogue = {
      {"m1", std::nullopt, std::nullopt, true, false, true},
      {"m2", std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
      model("m3"),
      model("m3"),
  };
  auto written = write_workbuddy_models(models(), catalogue, kCapability);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->changed);
  // The result lists the ids as the catalogue gave them, so m3 appears twice, although the file
  // gains it only once.
  EXPECT_EQ(written->models, (std::vector<std::string>{"m1", "m2", "m3", "m3"}));
  ASSERT_TRUE(written->backup_path);
  EXPECT_TRUE(
      is_managed_backup_name(fs::path(*written->backup_path).filename().string(), "models.json.backup-"));

  const Json root = read_json(models());
  // Five elements were there and m1 and m2 are updated in place, so m3 is the only addition: 5 + 1
  // = 6.
  ASSERT_EQ(root.size(), 6u);
  EXPECT_EQ(root[0], "note");
  EXPECT_EQ(root[1], (Json{{"id", "mine"}, {"name", "My model"}}));
  // The first entry with a matching id is merged: the writer's fields win, so "renamed" turns back
  // into "m1", and the unknown field "extra" stays. The numeric contextWindow is gone, with
  // maxInputTokens carrying the limit instead.
  EXPECT_EQ(root[2], (Json{{"apiKey", kCapability},
                           {"extra", true},
                           {"id", "m1"},
                           {"maxInputTokens", 131072},
                           {"maxOutputTokens", 32768},
                           {"name", "m1"},
                           {"supportsImages", true},
                           {"supportsReasoning", true},
                           {"supportsToolCall", false},
                           {"url", "http://127.0.0.1:17631/v1"},
                           {"useCustomProtocol", false},
                           {"vendor", "Custom"}}));
  // Only the first m1 is taken over; a second one with the same id keeps its content and its
  // place.
  EXPECT_EQ(root[3], (Json{{"id", "m1"}, {"name", "second copy"}}));
  // Here contextWindow is an object rather than a number, so it is kept as the user's own data,
  // unlike the 128000 of m1.
  EXPECT_EQ(root[4]["contextWindow"], (Json{{"kept", 1}}));
  // Flags the catalogue leaves open fall back to defaults: m2 gives only the one for tool calls,
  // and images become false.
  EXPECT_EQ(root[4]["supportsToolCall"], true);
  EXPECT_EQ(root[4]["supportsImages"], false);
  EXPECT_EQ(root[5]["id"], "m3");

  const std::string bytes = read_text(models());
  auto again = write_workbuddy_models(models(), catalogue, kCapability);
  ASSERT_TRUE(again);
  // The merge has to settle after one run: the repeated m3 and the second m1 must not cause
  // another entry or another write.
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->backup_path, std::nullopt);
  EXPECT_EQ(read_text(models()), bytes);
}

TEST_F(ModelConfigs, McpEntryFreshRerunAndReplacement) {
  const std::string launcher = (temp_ / "bin" / "corvane_link_mcp").string();
  auto first = write_workbuddy_mcp_config(launcher);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->backup_path, std::nullopt);
  EXPECT_EQ(first->path, mcp().string());
  const std::string bytes = read_text(mcp());
  // The whole text is compared, including key order and indent. The launcher goes through the JSON
  // library's dump because a path with backslashes is escaped in the file.
  EXPECT_EQ(bytes,
            "{\n  \"mcpServers\": {\n    \"corvane-link\": {\n      \"args\": [],\n      \"command\": " +
                Json(launcher).dump() +
                ",\n      \"disabled\": false,\n      \"type\": \"stdio\"\n    }\n  }\n}\n");
  auto again = write_workbuddy_mcp_config(launcher);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);

  // This entry differs from the wanted one only in "disabled". The writer sets it back to false,
  // so configuring again also turns on an entry the user had switched off, while the other server
  // and the key "keep" stay.
  ASSERT_TRUE(platform::write_file(mcp(), R"({"mcpServers":{"other":{"command":"x"},"corvane-link":{
    "type":"stdio","command":)" + Json(launcher).dump() +
                                              R"(,"args":[],"disabled":true}},"keep":1})"));
  auto replaced = write_workbuddy_mcp_config(launcher);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->changed);
  EXPECT_TRUE(replaced->backup_path);
  const Json root = read_json(mcp());
  EXPECT_EQ(root["mcpServers"]["corvane-link"]["disabled"], false);
  EXPECT_EQ(root["mcpServers"]["other"], (Json{{"command", "x"}}));
  EXPECT_EQ(root["keep"], 1);

  // The path is refused as text, before any question of whether such a file exists.
  EXPECT_EQ(write_workbuddy_mcp_config("relative/launcher").error().message(),
            "WorkBuddy MCP 启动器必须使用绝对路径");
}

TEST_F(ModelConfigs, LauncherBesideTheMainProgram) {
  const fs::path program = temp_ / "app" / "corvane_vpn_client";
  ASSERT_TRUE(platform::create_dir_all(program.parent_path()));
  auto missing = mcp_launcher_path_beside(program);
  ASSERT_FALSE(missing);
  // Only the start is compared, because the system's own error text follows the colon and differs
  // between platforms.
  EXPECT_TRUE(missing.error().message().starts_with(
      "未找到随应用安装的 MCP 启动器 " +
      (program.parent_path() / platform::program_file_name(kMcpLauncherStem)).string() + "："))
      << missing.error().message();
  // A folder under the launcher's name shows that existence is not enough. It has to be removed
  // again below, since the real file needs the same path.
  ASSERT_TRUE(platform::create_dir(program.parent_path() / platform::program_file_name(kMcpLauncherStem)));
  EXPECT_EQ(mcp_launcher_path_beside(program).error().message(),
            "随应用安装的 MCP 启动器不是普通文件：" +
                (program.parent_path() / platform::program_file_name(kMcpLauncherStem)).string());
  ASSERT_TRUE(
      platform::remove_directory(program.parent_path() / platform::program_file_name(kMcpLauncherStem)));
  ASSERT_TRUE(
      platform::write_file(program.parent_path() / platform::program_file_name(kMcpLauncherStem), ""));
  // The system's canonical form (on Windows with the extended-length prefix), which the MCP entry
  // takes as it is.
  const auto launcher = mcp_launcher_path_beside(program);
  ASSERT_TRUE(launcher) << launcher.error().message();
  // The answer is the canonical form, which may be spelled differently from the path put together
  // here, for example where the temporary folder is reached through a link.
  EXPECT_EQ(*launcher,
            platform::canonical_path(program.parent_path() / platform::program_file_name(kMcpLauncherStem))
                ->string());
  auto entry = write_workbuddy_mcp_config(*launcher);
  ASSERT_TRUE(entry) << entry.error().message();
  // The command in the file must equal the launcher path character for character, so the writer
  // may not reshape it.
  EXPECT_EQ(read_json(mcp())["mcpServers"]["corvane-link"]["command"], *launcher);
  EXPECT_EQ(mcp_launcher_path_beside("relative/client").error().message(),
            "Corvane Zuro 主程序路径不是绝对路径，已停止配置 MCP");
}

TEST_F(ModelConfigs, RollbackRestoresTheReportedBackupOnly) {
  // The first write finds no file and makes no backup; the second one backs up the first one's
  // bytes. Two writes are therefore needed before there is anything to restore.
  auto first = write_workbuddy_models(models(), {model("m1")}, kCapability);
  ASSERT_TRUE(first);
  const std::string first_bytes = read_text(models());
  auto second = write_workbuddy_models(models(), {model("m2")}, kOtherCapability);
  ASSERT_TRUE(second && second->backup_path);

  // Refused: another folder, the same name in another folder, a before-rollback name, a folder.
  TempFolder elsewhere;
  // The name is that of a real backup and the content is valid JSON, so the folder is the only
  // reason left to refuse it.
  const fs::path foreign = elsewhere / fs::path(*second->backup_path).filename().string();
  ASSERT_TRUE(platform::write_file(foreign, "[]"));
  const std::string refused = "只能恢复 Corvane Zuro 在当前 WorkBuddy 配置目录创建的备份";
  const std::string second_bytes = read_text(models());
  EXPECT_EQ(rollback_workbuddy_config(foreign).error().message(), refused);
  EXPECT_EQ(rollback_workbuddy_config(models().parent_path() /
                                      "models.json.before-rollback-1-0123456789abcdef0123456789abcdef")
                .error()
                .message(),
            refused);
  const fs::path folder_backup =
      models().parent_path() / "models.json.backup-1-0123456789abcdef0123456789abcdef";
  // The name fits the pattern and the folder is the right one, so here the refusal must come from
  // looking at what the path is.
  ASSERT_TRUE(platform::create_dir(folder_backup));
  EXPECT_EQ(rollback_workbuddy_config(folder_backup).error().message(), refused);
  // After all the refusals the current file is still the second write's, so no refused rollback
  // got as far as replacing it.
  EXPECT_EQ(read_text(models()), second_bytes);

  // Accepted, also spelled with a doubled separator; a before-rollback copy is kept each time.
  const fs::path reported(*second->backup_path);
  auto restored = rollback_workbuddy_config(reported);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(*restored, models().string());
  EXPECT_EQ(read_text(models()), first_bytes);
  // Only the separator is doubled, so the path still names the same folder. It also restores the
  // same backup a second time, which shows that a rollback does not use the backup up.
  const fs::path doubled = fs::path(reported.parent_path().string() + "//") / reported.filename();
  ASSERT_TRUE(rollback_workbuddy_config(doubled));
  int before_rollback = 0;
  for (const auto& name : folder_names(models().parent_path())) {
    if (is_managed_backup_name(name, "models.json.before-rollback-")) ++before_rollback;
  }
  // Two accepted rollbacks give two copies. The refused attempts above add none, so the copy is
  // made only after the path has been accepted.
  EXPECT_EQ(before_rollback, 2);

  // The MCP and OpenCode rollbacks answer with their own labels and targets.
  const std::string launcher_a = (temp_ / "a" / "corvane-link-mcp").string();
  ASSERT_TRUE(write_workbuddy_mcp_config(launcher_a));
  auto mcp_written = write_workbuddy_mcp_config((temp_ / "b" / "corvane-link-mcp").string());
  ASSERT_TRUE(mcp_written && mcp_written->backup_path);
  // The answer is the path of the restored file, not that of the backup, and the command is the
  // first launcher's again.
  EXPECT_EQ(rollback_workbuddy_mcp_config(*mcp_written->backup_path).value(), mcp().string());
  EXPECT_EQ(read_json(mcp())["mcpServers"]["corvane-link"]["command"], launcher_a);
  // The same foreign path is refused here with the OpenCode label, so each rollback checks against
  // its own configuration's folder.
  EXPECT_EQ(rollback_opencode_config(foreign).error().message(),
            "只能恢复 Corvane Zuro 在当前 OpenCode 配置目录创建的备份");
}

// A link with a backup's name is refused, whatever it points to.
TEST_F(ModelConfigs, RollbackRefusesALinkWithABackupsName) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  // Two writes leave the models file with m2 and a genuine backup next to it, so the link planted
  // below lies in a folder where rollbacks do work.
  ASSERT_TRUE(write_workbuddy_models(models(), {model("m1")}, kCapability));
  ASSERT_TRUE(write_workbuddy_models(models(), {model("m2")}, kOtherCapability));
  const std::string bytes = read_text(models());
  TempFolder elsewhere;
  const fs::path planted = models().parent_path() / "models.json.backup-2-0123456789abcdef0123456789abcdef";
  // The target is a readable regular file with valid JSON. Following the link would therefore find
  // nothing to object to, and only a check of the link itself can refuse it.
  ASSERT_TRUE(platform::write_file(elsewhere / "secret.json", R"({"token":"theirs"})"));
  ASSERT_TRUE(platform::testing::make_symlink(elsewhere / "secret.json", planted));
  EXPECT_EQ(rollback_workbuddy_config(planted).error().message(),
            "只能恢复 Corvane Zuro 在当前 WorkBuddy 配置目录创建的备份");
  // The current models must be untouched; a followed link would have put the content of
  // secret.json in their place.
  EXPECT_EQ(read_text(models()), bytes);
}

}  // namespace
}  // namespace corvane::client
