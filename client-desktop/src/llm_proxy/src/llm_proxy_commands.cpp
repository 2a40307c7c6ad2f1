/*
 * Exposes the LLM proxy through two commands in the registry. One is a coroutine task that asks
 * the running proxy for its model list, and the other answers inline with a status snapshot. Both
 * check the context for proxy state first and refuse with the same text when it is absent.
 */
#include "llm_proxy/llm_proxy_commands.h"

#include "llm_proxy/llm_proxy_service.h"

namespace corvane::client {
namespace {
constexpr std::string_view kNotSetUp = "LLM proxy state is not initialized";
}  // namespace

Status register_llm_proxy_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_task(
      "verify_llm_proxy",
      [](CommandContext context, CommandArgs) -> boost::asio::awaitable<Result<OrderedJson>> {
        if (!context.state || !context.state->llm_proxy) co_return Error(std::string(kNotSetUp));
        auto models = co_await probe_llm_proxy_models(context.state->llm_proxy);
        if (!models) co_return models.error();
        OrderedJson reply;
        reply["ok"] = true;
        // Set before the loop so that a probe with no models still answers with an empty array
        // instead of leaving the key out.
        reply["models"] = OrderedJson::array();
        for (const auto& entry : *models) reply["models"].push_back(model_catalog_entry_to_json(entry));
        co_return reply;
      }));
  return registry.add_inline("get_llm_proxy_status", [](const CommandContext& context, const CommandArgs&) {
    if (!context.state || !context.state->llm_proxy)
      return Result<OrderedJson>(Error(std::string(kNotSetUp)));
    return Result<OrderedJson>(llm_proxy_status_to_json(llm_proxy_status(*context.state->llm_proxy)));
  });
}

}  // namespace corvane::client
