#include "client_wiring.h"

#include "helper_client/device_identity.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_service_control.h"
#include "llm_proxy/llm_proxy_commands.h"
#include "llm_proxy/llm_proxy_state.h"
#include "session/sign_in_commands.h"
#include "ziti/tunnel_stop.h"

namespace corvane::client {
namespace {
namespace asio = boost::asio;
}  // namespace

TunnelQuitSeam helper_tunnel_quit_seam() {
  TunnelQuitSeam seam;
  seam.stop_tunnel = stop_tunnel_with_recovery;
  seam.inspect_helper_service = []() -> asio::awaitable<Result<std::optional<int>>> {
    auto inspected = co_await inspect_helper_service_with_retries();
    if (!inspected) co_return inspected.error();
    if (!*inspected) co_return std::optional<int>();
    co_return std::optional<int>(static_cast<int>(**inspected));
  };
  seam.request_helper_shutdown = []() -> asio::awaitable<Status> {
    auto reply = co_await helper_ipc_request("shutdown");
    if (!reply) co_return reply.error();
    co_return Status{};
  };
  return seam;
}

ModelProxySeam llm_proxy_seam() {
  ModelProxySeam seam;
  seam.init_state = [](TokenCell access_token, TokenCell llm_token, SettingsCell settings) {
    return init_llm_proxy_state(std::move(access_token), std::move(llm_token), std::move(settings));
  };
  seam.install_app_handle_callback = [](const std::shared_ptr<LlmProxyState>& proxy, shell::App& app) {
    LlmAuthHooks hooks;
    hooks.current_generation = [state = std::weak_ptr<AppState>(app.try_state<AppState>())]() -> std::uint64_t {
      auto held = state.lock();
      return held ? held->auth_generation.load(std::memory_order_acquire) : 0;
    };
    install_llm_auth_hooks(*proxy, std::move(hooks));
  };
  seam.start_once = [](const std::shared_ptr<LlmProxyState>& proxy) { start_llm_proxy_once(proxy); };
  return seam;
}

Status register_client_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_inline("get_hostname", [](const CommandContext&, const CommandArgs&) {
    return Result<OrderedJson>(OrderedJson(device_name()));
  }));
  CORVANE_TRY_STATUS(register_llm_proxy_commands(registry));
  return register_sign_in_commands(registry);
}

ClientOptions client_options() {
  ClientOptions options;
  options.subsystems.quit = helper_tunnel_quit_seam();
  options.subsystems.model_proxy = llm_proxy_seam();
  options.register_commands = register_client_commands;
  return options;
}

}  // namespace corvane::client
