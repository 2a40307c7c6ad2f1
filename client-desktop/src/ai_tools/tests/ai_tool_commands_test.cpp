/*
 * Runs the commands that write model settings for OpenCode and WorkBuddy against temporary
 * folders, and checks when they refuse to run. The fixture points APPDATA and USERPROFILE into a
 * temporary folder and sets the sign-in generation to 9; a command given another generation
 * answers AUTH_OPERATION_STALE. A stub coroutine supplies the model list and can raise the
 * generation midway, as a sign-out would. The commands also share one gate in AppState, which must
 * be free before they start and free again once they end, whether they succeed or not.
 */
#include "ai_tools/ai_tool_commands.h"

#include <gtest/gtest.h>

#include "ai_tools/model_configs.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "test_support.h"

namespace corvane::client {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempFolder;
using testing::run_task;

const std::string kCapability = "cvlink_" + std::string(63, 'c');

// Both parameters are taken by value, so the coroutine's frame keeps its own copies until it
// finishes; references could dangle once the caller has returned.
asio::awaitable<Result<std::vector<ModelCatalogEntry>>> listed_models(std::vector<std::string> ids,
                                                                      std::shared_ptr<AppState> sign_out) {
  std::vector<ModelCatalogEntry> models;
  for (auto& id : ids) {
    ModelCatalogEntry entry;
    entry.id = id;
    models.push_back(entry);
  }
  // A sign-out while the list is on its way.
  if (sign_out) sign_out->auth_generation.fetch_add(1);
  co_return models;
}

class AiToolCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (temp_ / "Roaming").string());
    env_.set("USERPROFILE", (temp_ / "profile").string());
    state_->auth_generation.store(9);
  }
  // With sign_out_meanwhile the stub gets the fixture's state and moves its generation from 9 to
  // 10; otherwise it gets a null pointer and leaves the generation alone.
  AiToolInputs inputs(std::vector<std::string> ids, bool sign_out_meanwhile = false) {
    AiToolInputs inputs;
    std::shared_ptr<AppState> sign_out = sign_out_meanwhile ? state_ : nullptr;
    inputs.models = [ids, sign_out]() { return listed_models(ids, sign_out); };
    inputs.capability = [] { return Result<std::string>(kCapability); };
    return inputs;
  }
  fs::path opencode() const { return temp_ / "Roaming" / "opencode" / "opencode.json"; }

  TempFolder temp_;
  ScopedEnv env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(AiToolCommands, ConfigureAnswersTheResultRecordAndChecksTheGeneration) {
  auto written = run_task(configure_opencode_command(state_, 9, inputs({"m1", "m2"})));
  ASSERT_TRUE(written) << written.error().message();
  // The dumps are compared as text, so the order of the keys counts too. backup_path is null
  // because there was no earlier file to copy.
  EXPECT_EQ(written->dump(), OrderedJson({{"path", opencode().string()},
                                          {"backup_path", nullptr},
                                          {"models", {"m1", "m2"}},
                                          {"changed", true}})
                                 .dump());

  auto workbuddy = run_task(configure_workbuddy_command(state_, 9, inputs({"m1"})));
  ASSERT_TRUE(workbuddy) << workbuddy.error().message();
  EXPECT_EQ((*workbuddy)["path"], (temp_ / "profile" / ".workbuddy" / "models.json").string());

  EXPECT_EQ(run_task(configure_workbuddy_command(state_, 9, inputs({}))).error().message(),
            "当前账号没有可配置的私有模型");
  EXPECT_EQ(run_task(configure_opencode_command(state_, 8, inputs({"m1"}))).error().message(),
            "AUTH_OPERATION_STALE");

  // A sign-out during the model list stops the command before any file is touched.
  const std::string before = platform::read_file_bounded(opencode(), 1 << 20).value();
  // This call passes the check at the start with 9, so only a second check after the list arrives
  // can stop it. It comes last because the state stays at 10 afterwards.
  EXPECT_EQ(run_task(configure_opencode_command(state_, 9, inputs({"other"}, true))).error().message(),
            "AUTH_OPERATION_STALE");
  EXPECT_EQ(platform::read_file_bounded(opencode(), 1 << 20).value(), before);
  EXPECT_FALSE(state_->llm_config_operation_gate->is_held());
}

TEST_F(AiToolCommands, OneOperationAtATime) {
  auto held = state_->llm_config_operation_gate->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(run_task(configure_opencode_command(state_, 9, inputs({"m1"}))).error().message(),
            "LLM_CONFIG_OPERATION_IN_PROGRESS");
  bool ran = false;
  auto body = [&]() -> Result<OrderedJson> {
    ran = true;
    return OrderedJson(nullptr);
  };
  EXPECT_EQ(run_locked_ai_tool_operation(*state_, 9, body).error().message(),
            "LLM_CONFIG_OPERATION_IN_PROGRESS");
  // Releasing the gate lets the next call get as far as the generation check, where 1 does not
  // match 9.
  held.reset();
  EXPECT_EQ(run_locked_ai_tool_operation(*state_, 1, body).error().message(), "AUTH_OPERATION_STALE");
  EXPECT_FALSE(ran);
  // A JSON null from the body still counts as success: the result is judged by whether it holds a
  // value, not by what the value is.
  EXPECT_TRUE(run_locked_ai_tool_operation(*state_, 9, body));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(state_->llm_config_operation_gate->is_held());
  EXPECT_FALSE(platform::path_exists(opencode()));
}

}  // namespace
}  // namespace corvane::client
