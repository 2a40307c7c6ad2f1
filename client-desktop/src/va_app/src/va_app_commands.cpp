/*
 * Connects named commands to the code that inspects, installs, configures and rolls back a desktop
 * tool's setup, turning typed results into JSON and passing errors on. Configuring is the long
 * path: take the operation gate, compare the auth generation, check the profile, fetch the models,
 * compare again, then hand the file work and the permit to a blocking job. Installing takes the
 * same gate, so the two refuse to overlap instead of queuing.
 */
#include "va_app/va_app_commands.h"

#include "ai_tools/ai_tool_commands.h"
#include "app/app_state.h"
#include "app/blocking.h"
#include "va_app/va_app_config.h"
#include "va_app/va_app_detection.h"
#include "va_app/va_app_install.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoModels = "当前账号没有可配置的私有模型";
constexpr std::string_view kProxyNotSetUp = "LLM proxy state is not initialized";

// Any difference counts, in either direction: with 7 expected, both 8 and 6 mean moved. Ask again
// after a suspension, as the counter can change while a coroutine waits.
bool generation_moved(const AppState& state, std::uint64_t expected) {
  return state.auth_generation.load(std::memory_order_acquire) != expected;
}

asio::awaitable<Result<OrderedJson>> get_cv_buddy_status(CommandContext, CommandArgs) {
  auto status = co_await inspect_cv_buddy_install();
  if (!status) co_return status.error();
  co_return cv_buddy_status_to_json(*status);
}

Result<OrderedJson> dsh_desktop_ready(const CommandContext&, const CommandArgs&) {
  CORVANE_TRY(auto ready, cv_buddy_profile_ready());
  return OrderedJson(ready);
}

BlockingCall<Result<CvBuddyConfigPaths>> start_profile_check() {
  return start_blocking_with<Result<CvBuddyConfigPaths>>(inspect_cv_buddy_web_profile);
}

// Capability, launcher and the file work, with the gate's permit held until the job ends (also
// when the command's task is dropped meanwhile).
BlockingCall<Result<OrderedJson>> start_configuration(CvBuddyConfigPaths paths,
                                                      std::vector<ModelCatalogEntry> models,
                                                      AiToolInputs inputs, Gate::Permit permit) {
  // The job owns its paths, models and inputs because it can outlive the coroutine that started
  // it; references into that frame would dangle.
  auto job = [paths = std::move(paths), models = std::move(models),
              inputs = std::move(inputs)]() -> Result<OrderedJson> {
    if (!inputs.capability) return Error(std::string(kProxyNotSetUp));
    CORVANE_TRY(std::string capability, inputs.capability());
    // A missing launcher source becomes a failed Result, so one early return covers it and a
    // launcher call that fails. Both come before configure_cv_buddy, so neither leaves a file
    // changed.
    CORVANE_TRY(std::string launcher,
                inputs.launcher ? inputs.launcher() : Result<std::string>(Error("no launcher")));
    CORVANE_TRY(DshDesktopConfigResult result, configure_cv_buddy(paths, models, capability, launcher));
    return dsh_desktop_config_result_to_json(result);
  };
  return start_blocking_with<Result<OrderedJson>>(std::move(job), std::move(permit));
}

}  // namespace

asio::awaitable<Result<OrderedJson>> configure_dsh_desktop_command(std::shared_ptr<AppState> state,
                                                                   std::uint64_t expected,
                                                                   AiToolInputs inputs) {
  // The permit stays in this frame until the file job takes it over, so an early co_return before
  // that drops it along with the other locals.
  std::optional<Gate::Permit> permit = state->llm_config_operation_gate->try_acquire();
  if (!permit) co_return Error(std::string(kLlmConfigOperationInProgress));
  if (generation_moved(*state, expected)) co_return Error(std::string(kAuthOperationStale));
  auto profile_call = start_profile_check();
  auto profile = co_await profile_call.wait();
  // Two layers can fail. No value means the job itself gave no result; a value may still hold the
  // profile check's own error, hence the second test.
  if (!profile.value) co_return Error(profile.failure.value_or("unknown failure"));
  if (!*profile.value) co_return profile.value->error();
  if (!inputs.models) co_return Error(std::string(kProxyNotSetUp));
  Result<std::vector<ModelCatalogEntry>> models = co_await inputs.models();
  if (!models) co_return models.error();
  if (models->empty()) co_return Error(std::string(kNoModels));
  // Both awaits above give the generation time to move. Without this second comparison, models
  // fetched under one generation could be written under the next.
  if (generation_moved(*state, expected)) co_return Error(std::string(kAuthOperationStale));
  auto call = start_configuration(**profile.value, std::move(*models), std::move(inputs), std::move(*permit));
  auto outcome = co_await call.wait();
  if (!outcome.value) co_return Error(outcome.failure.value_or("unknown failure"));
  co_return std::move(*outcome.value);
}

asio::awaitable<Result<OrderedJson>> ensure_cv_buddy_installed_command(
    std::shared_ptr<AppState> state, std::optional<std::string> access_token) {
  auto permit = state->llm_config_operation_gate->try_acquire();
  if (!permit) co_return Error(std::string(kLlmConfigOperationInProgress));
  auto status = co_await install_cv_buddy(std::move(access_token));
  // Released on success and failure alike, before the status becomes JSON, so the gate covers the
  // install alone.
  permit->release();
  if (!status) co_return status.error();
  co_return cv_buddy_status_to_json(*status);
}

// Stops at the first registration that fails and returns its status; it does not take back the
// commands added before.
Status register_va_app_commands(CommandRegistry& registry, AiToolInputsProvider inputs) {
  CORVANE_TRY_STATUS(registry.add_task("get_cv_buddy_status", get_cv_buddy_status));
  CORVANE_TRY_STATUS(
      registry.add_task("ensure_cv_buddy_installed", [](CommandContext context, CommandArgs args) {
        return ensure_cv_buddy_installed_command(context.state, args.optional_text("accessToken"));
      }));
  CORVANE_TRY_STATUS(registry.add_inline("dsh_desktop_ready", dsh_desktop_ready));
  CORVANE_TRY_STATUS(registry.add_inline(
      "rollback_dsh_desktop",
      [](const CommandContext& context, const CommandArgs& args) -> Result<OrderedJson> {
        const auto& request = args.record<DshDesktopRollbackRequest>("backupPaths");
        return run_locked_ai_tool_operation(
            *context.state, args.unsigned64("expectedAuthGeneration"), [&]() -> Result<OrderedJson> {
              CORVANE_TRY(std::string restored, rollback_dsh_desktop_config(request));
              return OrderedJson(restored);
            });
      },
      {{"backupPaths", record_decoder<DshDesktopRollbackRequest>(dsh_desktop_rollback_request_from_json)}}));
  // The provider moves into the lambda and lives as long as the registered command; the inputs
  // themselves are derived on each call, from that call's state.
  return registry.add_task("configure_dsh_desktop", [inputs = std::move(inputs)](CommandContext context,
                                                                                 CommandArgs args) {
    const std::uint64_t expected = args.unsigned64("expectedAuthGeneration");
    return configure_dsh_desktop_command(context.state, expected, ai_tool_inputs_for(inputs, *context.state));
  });
}

}  // namespace corvane::client
