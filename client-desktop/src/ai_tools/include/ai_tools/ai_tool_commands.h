// The commands through which the web interface configures the local AI tools and takes the
// changes back: configure_opencode, configure_workbuddy, configure_workbuddy_mcp,
// configure_workbuddy_marketplace, rollback_opencode, rollback_workbuddy and
// rollback_workbuddy_mcp.
//
// Each takes AppState's llm_config_operation_gate without waiting
// ("LLM_CONFIG_OPERATION_IN_PROGRESS"), compares expectedAuthGeneration with the current auth
// generation ("AUTH_OPERATION_STALE"), and holds the gate until its answer is ready, so at most
// one of them (or any other AI-tool operation) runs at a time. The configure tasks compare the
// generation again after the model list arrived (and the marketplace after its runs). File work
// and child-process discovery run on the blocking pool; the rollbacks run inline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai_tools/workbuddy_cli.h"
#include "app/command_dispatcher.h"
#include "base/json.h"
#include "base/result.h"
#include "llm_proxy/llm_proxy_service.h"

namespace corvane::client {

// What the configure commands take from the model proxy; tests supply their own.
struct AiToolInputs {
  // The account's models as the running proxy lists them.
  std::function<boost::asio::awaitable<Result<std::vector<ModelCatalogEntry>>>()> models;
  // The proxy's local capability (may block).
  std::function<Result<std::string>()> capability;
  // The link bridge launcher's canonical path.
  std::function<Result<std::string>()> launcher;
  WorkBuddyCliTimings cli_timings;
};
// The inputs of the running client: the state's model proxy and the launcher beside the client.
AiToolInputs proxy_ai_tool_inputs(std::shared_ptr<LlmProxyState> proxy);

using AiToolInputsProvider = std::function<AiToolInputs(AppState&)>;
// The provider's inputs, or proxy_ai_tool_inputs of the state's proxy when there is no provider.
AiToolInputs ai_tool_inputs_for(const AiToolInputsProvider& provider, AppState& state);

boost::asio::awaitable<Result<OrderedJson>> configure_opencode_command(std::shared_ptr<AppState> state,
                                                                       std::uint64_t expected,
                                                                       AiToolInputs inputs);
boost::asio::awaitable<Result<OrderedJson>> configure_workbuddy_command(std::shared_ptr<AppState> state,
                                                                        std::uint64_t expected,
                                                                        AiToolInputs inputs);
boost::asio::awaitable<Result<OrderedJson>> configure_workbuddy_marketplace_command(
    std::shared_ptr<AppState> state, std::uint64_t expected, AiToolInputs inputs);
// The frame of the inline commands: gate, generation, then `body`.
Result<OrderedJson> run_locked_ai_tool_operation(AppState& state, std::uint64_t expected,
                                                 const std::function<Result<OrderedJson>()>& body);

// Registers the seven commands; `inputs` defaults to proxy_ai_tool_inputs of the state's proxy.
Status register_ai_tool_commands(CommandRegistry& registry, AiToolInputsProvider inputs = {});

}  // namespace corvane::client
