/*
 * Joins the client's shell to its feature areas: it fills the seams, command registrations and
 * plugin factory that the application is started with. client_options() gathers them into one
 * ClientOptions; the callbacks inside do their work only when they are invoked later. Command
 * bodies reach shared data through the AppState in their context, and their outcomes travel back
 * as a Result of JSON. The sign-in clean-up and the model proxy's hooks meet in AppState's auth
 * generation, which one advances and the other reads.
 */
#include "client_wiring.h"

#include "app/persisted_state.h"

#include "ai_tools/ai_tool_commands.h"
#include "ai_tools/model_configs.h"
#include "app_context/app_context.h"
#include "diagnostics/diagnostics_commands.h"
#include "diagnostics/failure_history.h"
#include "enrolment/enrolment_commands.h"
#include "helper_admin_commands/helper_admin_commands.h"
#include "helper_client/device_identity.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_service_control.h"
#include "link_broker/link_broker.h"
#include "link_broker/token_requests.h"
#include "llm_proxy/llm_proxy_commands.h"
#include "llm_proxy/llm_proxy_state.h"
#include "provisioning/provisioning_commands.h"
#include "session/auth_refresh_monitor.h"
#include "session/credential_cleanup.h"
#include "session/sign_in_commands.h"
#include "settings_commands/settings_commands.h"
#include "sign_out/logout.h"
#include "sign_out/revoke_watcher.h"
#include "updater/updater_plugin.h"
#include "va_app/va_app_commands.h"
#include "va_app/va_app_detection.h"
#include "ziti/identity_reset.h"
#include "ziti/tunnel_commands.h"
#include "ziti/tunnel_stop.h"

namespace corvane::client {
namespace {
namespace asio = boost::asio;

// A task body over AppState alone.
template <typename Body>
TaskCommandBody state_task(Body body) {
  // The context is a by-value parameter, so the coroutine's own frame keeps it while the body is
  // suspended. `body` is different: a capture lives in the closure, not in the frame, so the
  // registered closure has to outlive every call still running.
  return [body](CommandContext context, CommandArgs) -> asio::awaitable<Result<OrderedJson>> {
    co_return co_await body(*context.state);
  };
}

// Enrolment, identity verification, the service catalogue and the session metadata queries.
Status register_identity_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_task("ziti_enroll", [](CommandContext context, CommandArgs args) {
    // This build configures no resource folder: the tunnel program is looked for beside the
    // client's executable.
    return ziti_enroll(*context.state,
                       ZitiEnrollArgs{args.text("deviceName"), args.unsigned64("expectedAuthGeneration")},
                       std::nullopt, EnrolmentTimings{});
  }));
  CORVANE_TRY_STATUS(registry.add_task(
      "ziti_verify_identity", state_task([](AppState& state) { return ziti_verify_identity(state); })));
  CORVANE_TRY_STATUS(registry.add_task(
      "ziti_list_services", state_task([](AppState& state) { return ziti_list_services(state); })));
  CORVANE_TRY_STATUS(registry.add_task("ziti_list_intercept_services", state_task([](AppState& state) {
                                         return ziti_list_intercept_services(state);
                                       })));
  // This body and the next ignore the AppState they are handed; state_task only gives them the
  // signature of a task.
  CORVANE_TRY_STATUS(
      registry.add_task("get_user_intent", state_task([](AppState&) { return get_user_intent(); })));
  return registry.add_task("get_current_device_id",
                           state_task([](AppState&) { return get_current_device_id(); }));
}

// The stored sign-in files, removed under the auth commit lock after the token slots were emptied.
Status clear_stored_login() {
  return clear_access_token_files();
}

// clear_expired_primary_login: the identity provider rejected the refresh token. The auth
// generation moves first, so nothing prepared for the old sign-in lands after the clean-up.
asio::awaitable<Result<OrderedJson>> clear_expired_primary_login(CommandContext context, CommandArgs) {
  // A separate owning pointer keeps AppState alive across the wait below, whatever happens to its
  // other owners.
  std::shared_ptr<AppState> state = context.state;
  // The increment pairs with the acquire load in the proxy's current_generation hook. If the count
  // goes from 4 to 5 here, work that noted 4 no longer matches. It is not moved back when the
  // removal below fails, so a repeated call advances it again.
  state->auth_generation.fetch_add(1, std::memory_order_acq_rel);
  Status cleared = co_await clear_persisted_access_token(state, clear_stored_login);
  if (!cleared) co_return cleared.error();
  // The proxy pointer can be null, in which case there is no assertion cache to clear.
  if (state->llm_proxy) clear_device_assertion_cache(*state->llm_proxy);
  co_return OrderedJson(nullptr);
}

}  // namespace

// Both the logout commands and the revoke watcher take their seams from here, so a change to
// either function applies to both ways of ending a session.
SessionEndSeams session_end_seams() {
  SessionEndSeams seams;
  seams.reset_identity = run_identity_store_operation;
  seams.append_failure_history = append_failure_history;
  return seams;
}

TunnelQuitSeam helper_tunnel_quit_seam() {
  TunnelQuitSeam seam;
  seam.stop_tunnel = stop_tunnel_with_recovery;
  // Keeps three outcomes apart: an error when the inspection failed, an empty optional when it
  // succeeded without a value, and otherwise the value as a plain int, so the quit code needs no
  // helper type. The error test has to come first, because `*inspected` is valid only on success.
  seam.inspect_helper_service = []() -> asio::awaitable<Result<std::optional<int>>> {
    auto inspected = co_await inspect_helper_service_with_retries();
    if (!inspected) co_return inspected.error();
    if (!*inspected) co_return std::optional<int>();
    co_return std::optional<int>(static_cast<int>(**inspected));
  };
  // The reply's content is dropped; success means only that the request returned without an error.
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
    auto proxy = init_llm_proxy_state(std::move(access_token), std::move(llm_token), std::move(settings));
    // Listener failures go into the same failure history that session_end_seams() uses, under the
    // key "llm-listener".
    proxy->record_listener_failure = [](const std::string& message) {
      return append_failure_history("llm-listener", message);
    };
    // The proxy's status shows where the link bridge lies, as the MCP configuration writes it.
    proxy->mcp_launcher_path = []() -> std::optional<std::string> {
      // The path is looked up at each call rather than stored at initialisation, and an absent
      // launcher is passed on as nullopt.
      auto launcher = mcp_launcher_path();
      if (!launcher) return std::nullopt;
      return *launcher;
    };
    return proxy;
  };
  // `app` is captured by address in the refresh hook, so it must outlive the proxy's use of the
  // hooks.
  seam.install_app_handle_callback = [](const std::shared_ptr<LlmProxyState>& proxy, shell::App& app) {
    LlmAuthHooks hooks;
    // AppState owns the proxy through llm_proxy, so a strong pointer kept in the proxy's hooks
    // would form an ownership cycle and neither would be freed. Once the state is gone, or if it
    // was not there at installation, the hook answers 0.
    hooks.current_generation = [state =
                                    std::weak_ptr<AppState>(app.try_state<AppState>())]() -> std::uint64_t {
      auto held = state.lock();
      return held ? held->auth_generation.load(std::memory_order_acquire) : 0;
    };
    // A rejected model token is renewed through the web interface, as the link broker asks for it.
    hooks.request_token_refresh = [handle = &app]() { return request_llm_token_refresh(*handle); };
    install_llm_auth_hooks(*proxy, std::move(hooks));
  };
  seam.start_once = [](const std::shared_ptr<LlmProxyState>& proxy) { start_llm_proxy_once(proxy); };
  return seam;
}

// Each name registered here has to be one of the commands in app/command_table.h. get_hostname
// runs inline on the thread that delivers calls, so its body must stay short.
Status register_client_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_inline("get_hostname", [](const CommandContext&, const CommandArgs&) {
    return Result<OrderedJson>(OrderedJson(device_name()));
  }));
  CORVANE_TRY_STATUS(register_helper_admin_commands(registry));
  CORVANE_TRY_STATUS(register_settings_commands(registry));
  CORVANE_TRY_STATUS(register_link_broker_commands(registry));
  CORVANE_TRY_STATUS(register_identity_commands(registry));
  CORVANE_TRY_STATUS(registry.add_task("clear_expired_primary_login", clear_expired_primary_login));
  CORVANE_TRY_STATUS(register_llm_proxy_commands(registry));
  CORVANE_TRY_STATUS(register_ai_tool_commands(registry));
  CORVANE_TRY_STATUS(register_logout_commands(registry, session_end_seams()));
  // Connect, disconnect, the tunnel state and the direct tunnel commands. This build configures
  // no resource folder: the tunnel program is looked for beside the client's executable.
  CORVANE_TRY_STATUS(register_tunnel_commands(registry));
  CORVANE_TRY_STATUS(register_va_app_commands(registry));
  CORVANE_TRY_STATUS(register_diagnostics_commands(registry));
  return register_sign_in_commands(registry);
}

ClientOptions client_options() {
  ClientOptions options;
  options.subsystems.link_broker = link_broker_seam();
  options.subsystems.quit = helper_tunnel_quit_seam();
  options.subsystems.model_proxy = llm_proxy_seam();
  // The dependencies are built afresh for each run and moved into the watcher, so no state is
  // shared between runs.
  options.subsystems.revoke_watcher = [](shell::App& app) {
    RevokeWatcherDeps deps;
    deps.seams = session_end_seams();
    return run_revoke_watcher(app, std::move(deps));
  };
  options.subsystems.auth_refresh_monitor = [](shell::App& app) {
    return run_auth_refresh_monitor(app, kAuthRefreshPeriod);
  };
  options.subsystems.remove_leftovers = [] {
    remove_stale_ai_tool_temporaries();
    remove_stale_cv_buddy_temporaries();
  };
  options.register_commands = register_client_commands;
  // The application context is local to this call, so the configuration takes its own string
  // copies before it is moved into the plugin. The architecture is asked for when the plugin is
  // made, while platform and version are constants.
  options.updater_plugin = [] {
    const ApplicationContext context = build_application_context();
    updater::UpdaterConfig config;
    config.endpoint_template = context.updater.endpoint;
    config.public_key = std::string(context.updater.pubkey);
    config.installer_mode = std::string(context.updater.windows_install_mode);
    config.target = std::string(kReportedPlatform);
    config.arch = std::string(updater::running_arch());
    config.current_version = std::string(kAppVersion);
    return updater::make_updater_plugin(std::move(config));
  };
  return options;
}

}  // namespace corvane::client
