// The subsystems that the set-up sequence starts and the tray's quit uses, behind seams that
// their own areas fill when the program is composed (ClientOptions::subsystems). A seam left
// empty is skipped by set-up, so a build without that subsystem runs without it instead of
// pretending it started. Registered as shared state before set-up runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/app_settings.h"
#include "app/app_state.h"
#include "base/result.h"
#include "shell/app.h"

namespace corvane::client {

// The link broker: a fresh state (pipe name, bootstrap capability, empty registries), and its
// start (descriptor file, then the pipe listener as a task). A failed start fails set-up with the
// broker's text.
struct LinkBrokerSeam {
  std::function<std::shared_ptr<BrokerState>()> new_state;
  std::function<Status(shell::App&, std::shared_ptr<BrokerState>)> start;
};

// The local model proxy: its shared state from the two token cells and the settings cell; the
// application-handle callbacks it needs (the auth-generation reader and the token-refresh
// requester, set once); the start of its listener (later calls only log a duplicate).
struct ModelProxySeam {
  std::function<std::shared_ptr<LlmProxyState>(TokenCell access_token, TokenCell llm_token,
                                               SettingsCell settings)>
      init_state;
  std::function<void(const std::shared_ptr<LlmProxyState>&, shell::App&)> install_app_handle_callback;
  std::function<void(const std::shared_ptr<LlmProxyState>&)> start_once;
};

// A watcher that runs for the life of the process as a task of its own.
using BackgroundWatcher = std::function<boost::asio::awaitable<void>(shell::App&)>;

// What the tray's disconnect-and-quit needs of the helper side.
struct TunnelQuitSeam {
  // Stops the tunnel through the helper and confirms the stop (recovering the helper once);
  // does not change or publish the VPN state.
  std::function<boost::asio::awaitable<Status>(AppState&)> stop_tunnel;
  // The state (1 to 7) of the helper's Windows service, nothing when no such service exists.
  std::function<boost::asio::awaitable<Result<std::optional<int>>>()> inspect_helper_service;
  // Sends "shutdown" on the helper's control pipe and waits for the answer.
  std::function<boost::asio::awaitable<Status>()> request_helper_shutdown;
};

// Removes what earlier clients, killed while they wrote, left beside the files of other programs
// that this client manages (their temporary files, of writers that are gone). Blocking; set-up
// runs it once.
using LeftoverCleanup = std::function<void()>;

struct ClientSubsystems {
  LinkBrokerSeam link_broker;
  ModelProxySeam model_proxy;
  BackgroundWatcher revoke_watcher;
  BackgroundWatcher auth_refresh_monitor;
  TunnelQuitSeam quit;
  LeftoverCleanup remove_leftovers;
};

}  // namespace corvane::client
