#include "va_app/va_app_commands.h"

#include "app/app_state.h"
#include "va_app/va_app_detection.h"
#include "va_app/va_app_install.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kConfigInProgress = "LLM_CONFIG_OPERATION_IN_PROGRESS";

asio::awaitable<Result<OrderedJson>> get_cv_buddy_status(CommandContext, CommandArgs) {
  auto status = co_await inspect_cv_buddy_install();
  if (!status) co_return status.error();
  co_return cv_buddy_status_to_json(*status);
}

asio::awaitable<Result<OrderedJson>> ensure_cv_buddy_installed(CommandContext context, CommandArgs args) {
  auto permit = context.state->llm_config_operation_gate->try_acquire();
  if (!permit) co_return Error(std::string(kConfigInProgress));
  auto token = args.optional_text("accessToken");
  auto status = co_await install_cv_buddy(std::move(token));
  permit->release();
  if (!status) co_return status.error();
  co_return cv_buddy_status_to_json(*status);
}

Result<OrderedJson> dsh_desktop_ready(const CommandContext&, const CommandArgs&) {
  CORVANE_TRY(auto ready, cv_buddy_profile_ready());
  return OrderedJson(ready);
}

}  // namespace

Status register_va_app_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_task("get_cv_buddy_status", get_cv_buddy_status));
  CORVANE_TRY_STATUS(registry.add_task("ensure_cv_buddy_installed", ensure_cv_buddy_installed));
  return registry.add_inline("dsh_desktop_ready", dsh_desktop_ready);
}

}  // namespace corvane::client
