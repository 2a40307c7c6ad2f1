// The state that the desktop client's commands and background tasks share, registered in the
// window shell's state registry: `AppState`, `TrayRuntimeState` and `OAuthServerRegistry`.
//
// Locks are held only for copying or replacing values (never across a wait), except
// `auth_commit_lock` and `settings_operation_lock`, which blocking jobs hold across their file
// work. Order: auth_commit_lock before either token lock; settings_operation_lock before the
// settings lock; the VPN-state lock is never held while waiting for tunnel_operation_lock.
// Gates are held across waits; a permit moved into a blocking job is released when the job ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "app/app_settings.h"
#include "app/gate.h"
#include "app_config/runtime_config.h"
#include "base/poisonable_mutex.h"
#include "oauth_callback/callback_listener.h"
#include "records/vpn_state.h"

namespace corvane::client {

// A token held in memory: the text and its expiry (Unix seconds).
struct TokenRecord {
  std::string token;
  std::int64_t expires_at = 0;
};
using TokenCell = std::shared_ptr<PoisonableMutex<std::optional<TokenRecord>>>;

// The outcome that overlapping logout requests share.
struct LogoutOutcome {
  bool ok = true;
  std::string error;
};

// State of the link broker (its pipe and capability; the registries belong to the broker).
struct BrokerState;
// Shared state of the local model proxy.
struct LlmProxyState;
// The last network evidence collected for diagnostics.
struct DiagnosticEvidence;

inline constexpr std::uint64_t kNoConnectedAttempt = std::numeric_limits<std::uint64_t>::max();

struct AppState {
  OAuthConfig oauth_config;
  std::shared_ptr<Gate> identity_store_gate = Gate::create();
  std::shared_ptr<Gate> device_id_gate = Gate::create();
  std::shared_ptr<Gate> user_intent_gate = Gate::create();
  std::shared_ptr<Gate> helper_admin_gate = Gate::create();
  TokenCell access_token_cell;
  TokenCell llm_token_cell;
  SettingsCell settings;
  std::shared_ptr<LlmProxyState> llm_proxy;
  std::shared_ptr<BrokerState> broker;
  PoisonableMutex<VpnState> vpn_state;
  std::atomic<std::uint64_t> vpn_miss_at{0};
  std::atomic<std::uint32_t> vpn_miss_streak{0};
  std::atomic<std::uint64_t> connect_attempt_id{0};
  std::atomic<std::uint64_t> connected_attempt_id{kNoConnectedAttempt};
  PoisonableMutex<std::optional<std::uint64_t>> active_connection;
  std::shared_ptr<Gate> tunnel_operation_lock = Gate::create();
  std::atomic<std::uint64_t> auth_generation{0};
  // Sign-in callbacks that the sign-in listener has handed to the page: each brings back a
  // sign-in that the person completed at the identity provider.
  std::atomic<std::uint64_t> sign_in_callbacks{0};
  // Sign-ins so far: commits of a primary access token that followed a sign-in callback not yet
  // counted (a renewal of the tokens follows none). Moved under auth_commit_lock, after the new
  // token is in its slot; link broker sessions taken before a sign-in end with it.
  std::atomic<std::uint64_t> sign_ins{0};
  // The sign-in callbacks that the last counted sign-in took up (under auth_commit_lock).
  std::uint64_t sign_in_callbacks_counted = 0;
  // Clean-ups of the stored sign-in so far, moved under auth_commit_lock once its files are gone
  // (see StoredLoginMark in app/persisted_state.h).
  std::atomic<std::uint64_t> stored_login_clears{0};
  PoisonableMutex<std::optional<LogoutOutcome>> logout_result_cache;
  std::shared_ptr<Gate> logout_gate = Gate::create();
  // Logout runs finished so far; a logout call that finds it moved returns the cached outcome.
  std::atomic<std::uint64_t> completed_logouts{0};
  std::shared_ptr<Gate> llm_config_operation_gate = Gate::create();
  std::shared_ptr<Gate> support_export_gate = Gate::create();
  std::shared_ptr<Gate> diagnostics_gate = Gate::create();
  PoisonableMutex<std::shared_ptr<DiagnosticEvidence>> diagnostic_evidence;
  PoisonableMutex<> auth_commit_lock;
  SettingsOperationLock settings_operation_lock;
};

// Builds the state with the initial values: VPN state Disconnected, counters 0, no connected
// attempt, every gate free, every optional value absent.
std::shared_ptr<AppState> make_app_state(OAuthConfig oauth_config, TokenCell access_token_cell,
                                         TokenCell llm_token_cell, SettingsCell settings,
                                         std::shared_ptr<LlmProxyState> llm_proxy,
                                         std::shared_ptr<BrokerState> broker);

TokenCell make_token_cell();

// Tray and window flags (registered all false before set-up).
struct TrayRuntimeState {
  std::atomic<bool> tray_available{false};
  std::atomic<bool> quit_in_progress{false};
  std::atomic<bool> restore_pending{false};
};

// The sign-in callback listeners' registry; start-up registers it empty. Its frontend
// generation counter tells a reloaded page from the one that started a sign-in.
using oauth::OAuthServerRegistry;

}  // namespace corvane::client
