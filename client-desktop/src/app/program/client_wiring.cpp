#include "client_wiring.h"

#include "helper_client/device_identity.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_service_control.h"
#include "link_broker/link_broker.h"
#include "link_broker/token_requests.h"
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

Status register_client_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_inline("get_hostname", [](const CommandContext&, const CommandArgs&) {
    return Result<OrderedJson>(OrderedJson(device_name()));
  }));
  CORVANE_TRY_STATUS(register_link_broker_commands(registry));
  return register_sign_in_commands(registry);
}

ClientOptions client_options() {
  ClientOptions options;
  options.subsystems.link_broker = link_broker_seam();
  options.subsystems.quit = helper_tunnel_quit_seam();
  options.register_commands = register_client_commands;
  return options;
}

}  // namespace corvane::client
