/*
 * Runs the commands that configure OpenCode and WorkBuddy or roll their files back. The handlers
 * written here take the one permit of the gate in AppState, compare the caller's expected sign-in
 * generation with the current one, and only then start work; a taken gate or a moved generation
 * ends the command with an error. Model commands fetch the catalogue first, then hand path lookup,
 * capability and writing to a blocking job that carries the permit. Rollbacks run straight through
 * on the calling thread. Inputs are resolved at each call, from a provider or from the LLM proxy,
 * not at registration.
 */
#include "ai_tools/ai_tool_commands.h"

#include <chrono>
#include <optional>

#include "ai_tools/model_configs.h"
#include "ai_tools/workbuddy_marketplace.h"
#include "app/blocking.h"
#include "llm_proxy/llm_proxy_state.h"

namespace corvane::client {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kNoModels = "当前账号没有可配置的私有模型";
constexpr std::string_view kProxyNotSetUp = "LLM proxy state is not initialized";

// Any difference counts as moved: with 7 expected, both 8 and 6 are stale. The answer holds for
// the moment of the load alone, so a coroutine has to ask again after an await that may take long.
bool generation_moved(const AppState& state, std::uint64_t expected) {
  return state.auth_generation.load(std::memory_order_acquire) != expected;
}

Error in_progress() {
  return Error(std::string(kLlmConfigOperationInProgress));
}
Error stale() {
  return Error(std::string(kAuthOperationStale));
}

// The blocking tail of the model configure commands: path, capability, write.
template <typename Write>
Result<OrderedJson> locate_and_write(const std::function<Result<fs::path>()>& locate,
                                     const std::function<Result<std::string>()>& capability,
                                     const Write& write) {
  // The first failure returns at once: no capability is requested while the path is unknown, and
  // nothing is written without a key.
  CORVANE_TRY(fs::path path, locate());
  CORVANE_TRY(std::string key, capability());
  CORVANE_TRY(ModelConfigResult written, write(path, key));
  return model_config_result_to_json(written);
}

std::function<Result<OrderedJson>()> opencode_job(std::vector<std::string> ids,
                                                  std::function<Result<std::string>()> capability) {
  // The job can outlive the coroutine that built it, so it owns its ids and capability by value.
  // The inner lambda may use references, because locate_and_write calls it before returning.
  return [ids = std::move(ids), capability = std::move(capability)]() {
    return locate_and_write(
        opencode_config_path, capability,
        [&](const fs::path& path, const std::string& key) { return write_opencode_config(path, ids, key); });
  };
}

std::function<Result<OrderedJson>()> workbuddy_job(std::vector<ModelCatalogEntry> models,
                                                   std::function<Result<std::string>()> capability) {
  return [models = std::move(models), capability = std::move(capability)]() {
    return locate_and_write(workbuddy_home_dir, capability,
                            [&](const fs::path& path, const std::string& key) {
                              return write_workbuddy_models(path, models, key);
                            });
  };
}

// The permit goes with the job: a task dropped while its file work runs keeps the gate taken until
// that work has ended.
asio::awaitable<Result<OrderedJson>> run_job(std::function<Result<OrderedJson>()> job, Gate::Permit permit) {
  auto call = start_blocking_with<Result<OrderedJson>>(std::move(job), std::move(permit));
  const std::optional<std::chrono::steady_clock::time_point> no_deadline;
  BlockingOutcome<Result<OrderedJson>> outcome = co_await call.wait(no_deadline);
  // Two layers of failure meet here. An empty value means the job gave no result, and the failure
  // text stands in for one. A job that ran and returned an Error does have a value, and that Error
  // passes through unchanged below.
  if (!outcome.value) co_return Error(outcome.failure.value_or("unknown failure"));
  co_return std::move(*outcome.value);
}

enum class ModelTool { opencode, workbuddy };

asio::awaitable<Result<OrderedJson>> configure_models(std::shared_ptr<AppState> state, std::uint64_t expected,
                                                      AiToolInputs inputs, ModelTool tool) {
  // The permit is taken before the first await and stays in the coroutine frame during the model
  // probe, so a second command is refused meanwhile instead of queued. It is tried before the
  // generation check, so a caller that is both blocked and stale hears "in progress".
  std::optional<Gate::Permit> permit = state->llm_config_operation_gate->try_acquire();
  if (!permit) co_return in_progress();
  if (generation_moved(*state, expected)) co_return stale();
  // An empty function means there is no proxy: proxy_ai_tool_inputs leaves models unset for a null
  // one. Calling it without this test would throw.
  if (!inputs.models) co_return Error(std::string(kProxyNotSetUp));
  Result<std::vector<ModelCatalogEntry>> models = co_await inputs.models();
  if (!models) co_return models.error();
  if (models->empty()) co_return Error(std::string(kNoModels));
  // The probe may have suspended for a while, and a sign-in change in that time would put the
  // former account's models into the user's file. This is the last check before the write; the
  // written result is returned without another.
  if (generation_moved(*state, expected)) co_return stale();
  std::function<Result<OrderedJson>()> job;
  if (tool == ModelTool::opencode) {
    std::vector<std::string> ids;
    for (const auto& model : *models) ids.push_back(model.id);
    job = opencode_job(std::move(ids), inputs.capability);
  } else {
    // The entries are moved out, so models must not be read after this branch. OpenCode needs just
    // the ids, WorkBuddy the whole entries.
    job = workbuddy_job(std::move(*models), inputs.capability);
  }
  Result<OrderedJson> written = co_await run_job(std::move(job), std::move(*permit));
  co_return written;
}

// The bodies are plain functions returning the coroutine of a free function: the coroutine
// starts only when the dispatcher awaits it and must not refer to the body object.
TaskCommandBody configure_task(AiToolInputsProvider provider, ModelTool tool) {
  return [provider = std::move(provider), tool](CommandContext context,
                                                CommandArgs args) -> asio::awaitable<Result<OrderedJson>> {
    const std::uint64_t expected = args.unsigned64("expectedAuthGeneration");
    // Resolved when the command is called, before the coroutine starts, and then moved into it, so
    // the coroutine holds no reference to provider.
    AiToolInputs inputs = ai_tool_inputs_for(provider, *context.state);
    return configure_models(context.state, expected, std::move(inputs), tool);
  };
}

TaskCommandBody marketplace_task(AiToolInputsProvider provider) {
  return [provider = std::move(provider)](CommandContext context,
                                          CommandArgs args) -> asio::awaitable<Result<OrderedJson>> {
    const std::uint64_t expected = args.unsigned64("expectedAuthGeneration");
    AiToolInputs inputs = ai_tool_inputs_for(provider, *context.state);
    return configure_workbuddy_marketplace_command(context.state, expected, std::move(inputs));
  };
}

using RollbackBody = Result<std::string> (*)(const fs::path&);

InlineCommandBody rollback_inline(RollbackBody rollback) {
  return [rollback](const CommandContext& context, const CommandArgs& args) -> Result<OrderedJson> {
    // Copied into a local that the lambda below refers to; that is enough because
    // run_locked_ai_tool_operation finishes the body before it returns.
    const std::string backup = args.text("backupPath");
    return run_locked_ai_tool_operation(*context.state, args.unsigned64("expectedAuthGeneration"),
                                        [&]() -> Result<OrderedJson> {
                                          CORVANE_TRY(std::string restored, rollback(fs::path(backup)));
                                          return OrderedJson(restored);
                                        });
  };
}

}  // namespace

// A null proxy still gives a usable launcher, while models and capability stay empty for the
// caller to test. The lambdas hold the shared pointer, which keeps the proxy alive as long as a
// job has a copy of them.
AiToolInputs proxy_ai_tool_inputs(std::shared_ptr<LlmProxyState> proxy) {
  AiToolInputs inputs;
  inputs.launcher = [] { return mcp_launcher_path(); };
  if (!proxy) return inputs;
  inputs.models = [proxy]() { return probe_llm_proxy_models(proxy); };
  inputs.capability = [proxy]() { return current_local_capability(*proxy); };
  return inputs;
}

// A provider replaces the inputs as a whole; nothing it leaves empty is filled in from the proxy
// here.
AiToolInputs ai_tool_inputs_for(const AiToolInputsProvider& provider, AppState& state) {
  if (provider) return provider(state);
  return proxy_ai_tool_inputs(state.llm_proxy);
}

asio::awaitable<Result<OrderedJson>> configure_opencode_command(std::shared_ptr<AppState> state,
                                                                std::uint64_t expected, AiToolInputs inputs) {
  co_return co_await configure_models(std::move(state), expected, std::move(inputs), ModelTool::opencode);
}

asio::awaitable<Result<OrderedJson>> configure_workbuddy_command(std::shared_ptr<AppState> state,
                                                                 std::uint64_t expected,
                                                                 AiToolInputs inputs) {
  co_return co_await configure_models(std::move(state), expected, std::move(inputs), ModelTool::workbuddy);
}

asio::awaitable<Result<OrderedJson>> configure_workbuddy_marketplace_command(std::shared_ptr<AppState> state,
                                                                             std::uint64_t expected,
                                                                             AiToolInputs inputs) {
  // This permit is not handed on: it stays in this frame, so the gate is held through the whole
  // registration until the coroutine ends.
  std::optional<Gate::Permit> permit = state->llm_config_operation_gate->try_acquire();
  if (!permit) co_return in_progress();
  if (generation_moved(*state, expected)) co_return stale();
  Result<MarketplaceResult> registered = co_await register_workbuddy_marketplace(inputs.cli_timings);
  if (!registered) co_return registered.error();
  // The change made in WorkBuddy stays; the answer says the sign-in moved on meanwhile.
  if (generation_moved(*state, expected)) co_return stale();
  co_return marketplace_result_to_json(*registered);
}

// The synchronous counterpart of the coroutine guards: gate, generation, body, with the permit
// released on return. The body must not try the same gate again, since it would find it taken by
// its own caller.
Result<OrderedJson> run_locked_ai_tool_operation(AppState& state, std::uint64_t expected,
                                                 const std::function<Result<OrderedJson>()>& body) {
  std::optional<Gate::Permit> permit = state.llm_config_operation_gate->try_acquire();
  if (!permit) return in_progress();
  if (generation_moved(state, expected)) return stale();
  return body();
}

// Stops at the first registration that fails and returns its status, so the later commands are not
// added. Each handler keeps its own copy of the provider.
Status register_ai_tool_commands(CommandRegistry& registry, AiToolInputsProvider inputs) {
  CORVANE_TRY_STATUS(registry.add_task("configure_opencode", configure_task(inputs, ModelTool::opencode)));
  CORVANE_TRY_STATUS(registry.add_task("configure_workbuddy", configure_task(inputs, ModelTool::workbuddy)));
  CORVANE_TRY_STATUS(registry.add_task("configure_workbuddy_marketplace", marketplace_task(inputs)));
  CORVANE_TRY_STATUS(register_configure_workbuddy_mcp(
      registry, [inputs](AppState& state) -> Result<WorkbuddyMcpConfigResult> {
        AiToolInputs resolved = ai_tool_inputs_for(inputs, state);
        // A provider may leave launcher empty, unlike the proxy inputs, which set it; the standard
        // launcher path then applies.
        CORVANE_TRY(std::string launcher, resolved.launcher ? resolved.launcher() : mcp_launcher_path());
        return write_workbuddy_mcp_config(launcher);
      }));
  CORVANE_TRY_STATUS(registry.add_inline("rollback_opencode", rollback_inline(rollback_opencode_config)));
  CORVANE_TRY_STATUS(registry.add_inline("rollback_workbuddy", rollback_inline(rollback_workbuddy_config)));
  return registry.add_inline("rollback_workbuddy_mcp", rollback_inline(rollback_workbuddy_mcp_config));
}

}  // namespace corvane::client
