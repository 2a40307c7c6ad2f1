/*
 * Checks the registration of the skill marketplace in WorkBuddy, from the address rule and the two
 * parsers up to the command the application calls. Registration compares two views, the list the
 * CLI prints and the known_marketplaces.json file, and then adds, updates or refuses. The fixture
 * points the lookups at a fake installation that logs its calls, so the tests can check which CLI
 * calls were made and in what order, besides the result. The last test adds the rules around the
 * command: one operation at a time, a current sign-in generation and a time limit.
 */
#include "ai_tools/workbuddy_marketplace.h"

#include <gtest/gtest.h>

#include "ai_tools/ai_tool_commands.h"
#include "app_config/runtime_config.h"
#include "fake_workbuddy/fake_workbuddy.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "test_support.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempFolder;
using testing::run_task;

constexpr std::string_view kDomain = "zt.corvane.example";
const std::string kUnsafe = "WorkBuddy 市场地址不安全，已停止配置";

TEST(WorkBuddyMarketplace, SourceUrlRule) {
  struct Case {
    std::string text;
    std::string expected;  // the URL, or the error
  };
  // The fixed parts are 18 bytes before the filler and 4 after it, so 2026 letters make exactly
  // 2048 bytes, the longest address accepted. The assertion below guards this sum.
  const std::string long_url = "https://x.example/" + std::string(2048 - 22, 'a') + ".zip";
  // Plain http passes only for the managed domain or a name below it: "store.zt..." has a dot
  // before the domain, "evilzt..." does not. Outer spaces and trailing slashes are removed and a
  // query is kept, but an upper-case scheme or extension is refused.
  const std::vector<Case> cases = {
      {default_marketplace_url(kDomain), default_marketplace_url(kDomain)},
      {" https://cdn.example/skills.zip/// ", "https://cdn.example/skills.zip"},
      {"https://cdn.example/skills.zip?v=1", "https://cdn.example/skills.zip?v=1"},
      {"http://zt.corvane.example/skills.zip", "http://zt.corvane.example/skills.zip"},
      {"http://store.zt.corvane.example/skills.zip", "http://store.zt.corvane.example/skills.zip"},
      {"http://evilzt.corvane.example/skills.zip", kUnsafe},
      {"http://store.zt.corvane.example:8080/skills.zip", kUnsafe},
      {"http://cdn.example/skills.zip", kUnsafe},
      {"https://cdn.example/skills.ZIP", kUnsafe},
      {"https://cdn.example/my skills.zip", kUnsafe},
      {"https://cdn.example/my\u00A0skills.zip", kUnsafe},
      {"HTTPS://cdn.example/skills.zip", kUnsafe},
      {"ftp://cdn.example/skills.zip", kUnsafe},
      {"", kUnsafe},
      {long_url, long_url},
      {long_url + "x", kUnsafe},
  };
  ASSERT_EQ(long_url.size(), 2048u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = check_marketplace_url(c.text, kDomain);
    EXPECT_EQ(url ? *url : url.error().message(), c.expected);
  }
  // Without an override the built-in source passes.
  ScopedEnv env;
  // The variable is cleared so that a value from the machine running the test cannot replace the
  // built-in source.
  env.set("CORVANE_WORKBUDDY_MARKETPLACE_URL", std::nullopt);
  EXPECT_EQ(workbuddy_marketplace_url().value(), default_marketplace_url(built_in_defaults().managed_domain));
}

TEST(WorkBuddyMarketplace, ListsAndStateFile) {
  // Names are returned exactly as written, with their spaces, and other keys are ignored; a name
  // made only of spaces is still refused further down.
  EXPECT_EQ(parse_workbuddy_marketplace_list(" [{\"name\":\" a \"},{\"name\":\"b\",\"x\":1}] \n").value(),
            (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(parse_workbuddy_marketplace_list("[]").value(), std::vector<std::string>{});
  EXPECT_EQ(parse_workbuddy_marketplace_list("nope").error().message(), "WorkBuddy CLI 市场列表格式不兼容");
  EXPECT_EQ(parse_workbuddy_marketplace_list("{}").error().message(),
            "WorkBuddy CLI 市场列表不是 JSON array");
  EXPECT_EQ(parse_workbuddy_marketplace_list(R"([{"name":"a"},{"id":"b"}])").error().message(),
            "WorkBuddy CLI 市场列表缺少名称");
  EXPECT_EQ(parse_workbuddy_marketplace_list(R"([{"name":"  "}])").error().message(),
            "WorkBuddy CLI 市场列表缺少名称");

  TempFolder temp;
  // The folder has no state file yet, and that is a normal answer, "not present", rather than an
  // error.
  auto known = read_known_marketplaces(temp.path(), "m");
  ASSERT_TRUE(known);
  EXPECT_FALSE(known->present);
  struct Case {
    Json entry;
    std::optional<std::string> source;
  };
  // The order is source.url, then source.path, and the outer url only when source gives neither
  // because it is not an object. A source.url of the wrong type gives nothing, even though the
  // outer url "x" is there.
  const std::vector<Case> cases = {
      {Json{{"source", {{"url", "u"}, {"path", "p"}}}, {"url", "x"}}, "u"},
      {Json{{"source", {{"path", "p"}}}, {"url", "x"}}, "p"},
      {Json{{"source", "text"}, {"url", "x"}}, "x"},
      {Json{{"source", {{"url", 5}}}, {"url", "x"}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    ASSERT_TRUE(testkit::write_known_marketplaces(temp.path(), Json{{"m", c.entry}}));
    known = read_known_marketplaces(temp.path(), "m");
    ASSERT_TRUE(known);
    // The entry counts as present even when no address can be read from it, so callers can tell an
    // unknown source from an absent marketplace.
    EXPECT_TRUE(known->present);
    EXPECT_EQ(known->source, c.source);
  }
  ASSERT_TRUE(platform::write_file(temp / "plugins" / "known_marketplaces.json", "{"));
  EXPECT_EQ(read_known_marketplaces(temp.path(), "m").error().message(),
            "WorkBuddy 市场状态文件不是合法 JSON");
}

class MarketplaceRegistration : public ::testing::Test {
 protected:
  // A failed assertion here stops the test body from running, so the tests can use fake_ without
  // checking it. PATH is emptied so that a Node installed on the machine is not picked up from
  // there.
  void SetUp() override {
    auto installed = testkit::FakeWorkBuddy::install(temp_ / "install");
    ASSERT_TRUE(installed) << installed.error().message();
    fake_.emplace(std::move(*installed));
    env_.set("CORVANE_WORKBUDDY_EXECUTABLE", fake_->program_path().string());
    env_.set("CORVANE_WORKBUDDY_NODE", fake_->node_path().string());
    env_.set("CODEBUDDY_CONFIG_DIR", config().string());
    env_.set("CORVANE_WORKBUDDY_MARKETPLACE_URL", source());
    env_.set("PATH", "");
  }
  fs::path config() const { return temp_ / "config"; }
  static std::string source() { return "https://cdn.example/corvane-skills.zip"; }
  // The arguments of each logged call, in the order of the log, so that a comparison also covers
  // the sequence and any extra call.
  std::vector<Json> call_args() const {
    std::vector<Json> args;
    for (const auto& call : fake_->calls()) args.push_back(call["args"]);
    return args;
  }

  // Members are destroyed in reverse order, so the folder outlives the environment guard and the
  // fake, which both refer to paths inside it.
  TempFolder temp_;
  ScopedEnv env_;
  std::optional<testkit::FakeWorkBuddy> fake_;
};

// Each case fixes what the state file and the CLI list say, and expects both the outcome and the
// exact calls. A refusal stops after the first list call, so nothing was changed; an add or update
// is followed by a second list call that must confirm it.
TEST_F(MarketplaceRegistration, DecisionTable) {
  const Json list = Json{"plugin", "marketplace", "list"};
  struct Case {
    std::string name;
    // Without a value no state file is written, so the marketplace is unknown locally.
    std::optional<Json> state;  // the corvane-skills entry in known_marketplaces.json
    Json behaviour;
    std::string expected;  // action, or the error
    std::vector<Json> calls;
  };
  // The stored address may differ by a trailing slash and still count as the same source. In the
  // case with another source, the newline at the end of the address shows up as a space in the
  // message. In the unconfirmed case the add call itself succeeds, but the second list lacks the
  // name, so the result is an error.
  const std::vector<Case> cases = {
      {"added",
       std::nullopt,
       Json::object(),
       "added",
       {list, Json{"plugin", "marketplace", "add", "--name", "corvane-skills", source()}, list}},
      {"updated (trailing slash)",
       Json{{"source", {{"url", source() + "/"}}}},
       Json::object(),
       "updated",
       {list, Json{"plugin", "marketplace", "update", "corvane-skills"}, list}},
      {"listed without a known source",
       std::nullopt,
       Json{{"list_extra", {"corvane-skills"}}},
       "WorkBuddy 已存在同名市场，但无法确认来源地址；为避免覆盖用户配置，已停止操作",
       {list}},
      {"listed with another source",
       Json{{"url", "https://other.example/x.zip\n"}},
       Json::object(),
       "WorkBuddy 已存在同名市场，但地址不同：https://other.example/x.zip 。为避免覆盖用户配置，已停止操作",
       {list}},
      {"known but not listed",
       Json{{"source", {{"url", source()}}}},
       Json{{"list_hidden", {"corvane-skills"}}},
       "WorkBuddy 市场索引与本地状态不一致，请先在 WorkBuddy 中检查市场设置",
       {list}},
      {"a longer name is not the marketplace",
       std::nullopt,
       Json{{"list_extra", {"corvane-skills-2"}}},
       "added",
       {list, Json{"plugin", "marketplace", "add", "--name", "corvane-skills", source()}, list}},
      {"not confirmed",
       std::nullopt,
       Json{{"ignore_changes", true}},
       "WorkBuddy CLI 未能确认集团 Skill 市场，配置结果不可信",
       {list, Json{"plugin", "marketplace", "add", "--name", "corvane-skills", source()}, list}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave state in this folder, so it is removed to keep the outcome of one case
    // from deciding the next.
    ASSERT_TRUE(platform::remove_tree(config()));
    // The call log is deleted too, or the calls of earlier cases would be counted again. Before
    // the first case there may be no log, so a failed removal is accepted when the file does not
    // exist.
    ASSERT_TRUE(platform::remove_file(fake_->cli_path().parent_path() / "calls.jsonl").ok() ||
                !platform::path_exists(fake_->cli_path().parent_path() / "calls.jsonl"));
    if (c.state) {
      ASSERT_TRUE(testkit::write_known_marketplaces(config(), Json{{"corvane-skills", *c.state}}));
    }
    ASSERT_TRUE(fake_->set_behaviour(c.behaviour));
    auto registered = run_task(register_workbuddy_marketplace(WorkBuddyCliTimings{}));
    // One string stands for both outcomes: the action on success, the user text on failure.
    EXPECT_EQ(registered ? registered->action : registered.error().message(), c.expected);
    EXPECT_EQ(call_args(), c.calls);
    if (registered) {
      EXPECT_EQ(registered->config_dir, config().string());
      EXPECT_EQ(registered->cli_path, platform::canonical_path(fake_->cli_path()).value().string());
      EXPECT_EQ(registered->source_url, source());
      // An update of an existing marketplace is reported as a change as well, not only an add.
      EXPECT_TRUE(registered->changed);
    }
  }
}

TEST_F(MarketplaceRegistration, CommandGateGenerationAndTimeOut) {
  auto state = std::make_shared<AppState>();
  state->auth_generation.store(4);
  AiToolInputs inputs;

  {
    // The gate stays held until the end of this block. The generation passed is the current one,
    // so only the gate can cause the refusal.
    auto held = state->llm_config_operation_gate->try_acquire();
    auto busy = run_task(configure_workbuddy_marketplace_command(state, 4, inputs));
    EXPECT_EQ(busy.error().message(), "LLM_CONFIG_OPERATION_IN_PROGRESS");
  }
  // Generation 3 is behind the stored 4, so the request belongs to an earlier sign-in state and is
  // refused.
  auto stale = run_task(configure_workbuddy_marketplace_command(state, 3, inputs));
  EXPECT_EQ(stale.error().message(), "AUTH_OPERATION_STALE");
  // Neither refusal may start the CLI, and the stale one must also give the gate back, or the next
  // command would be reported as busy.
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_FALSE(state->llm_config_operation_gate->is_held());

  auto done = run_task(configure_workbuddy_marketplace_command(state, 4, inputs));
  ASSERT_TRUE(done) << done.error().message();
  // The texts are compared, not the values, so the order of the keys is part of the check.
  EXPECT_EQ(done->dump(),
            OrderedJson({{"config_dir", config().string()},
                         {"cli_path", platform::canonical_path(fake_->cli_path()).value().string()},
                         {"node_path", platform::canonical_path(fake_->node_path()).value().string()},
                         {"source_url", source()},
                         {"action", "added"},
                         {"changed", true}})
                .dump());

  // Only the hung run gets a short limit: a slow start of Node must not look like a hang.
  ASSERT_TRUE(fake_->set_behaviour(Json{{"hang", true}}));
  AiToolInputs short_limit;
  short_limit.cli_timings.run_limit = std::chrono::milliseconds(500);
  auto hung = run_task(configure_workbuddy_marketplace_command(state, 4, short_limit));
  EXPECT_EQ(hung.error().message(), "WorkBuddy CLI 操作超时，未确认配置结果");
  // The gate must be free after a time-out too; otherwise one hung run would block later
  // configuration.
  EXPECT_FALSE(state->llm_config_operation_gate->is_held());
}

}  // namespace
}  // namespace corvane::client
