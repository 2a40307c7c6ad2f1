// Small pieces of the client's shared state that the helper flows use: the VPN error state, the
// connect-attempt and identity-path checks, the user intent file and the publication of the VPN
// state to the web interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/persisted_state.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "shell/app.h"

namespace corvane::client {

// kUserIntentFileName and set_vpn_error_state come from app/persisted_state.h.

// True only when an attempt id is recorded and equals `attempt_id` (false for a poisoned lock).
bool connect_attempt_matches(PoisonableMutex<std::optional<std::uint64_t>>& current,
                             std::uint64_t attempt_id);
// Both paths compared after normalize_windows_path; an absent reported path never matches.
bool paths_equal_normalized(const std::optional<std::string>& reported, std::string_view expected);

// "connected" or "disconnected"; nothing when the file is missing; "Invalid persisted user
// intent" for anything else. Blocking.
Result<std::optional<std::string>> read_user_intent_file();
// "Failed to persist user_intent={}: {}". Blocking.
Status write_user_intent_file(std::string_view intent);

// Emits the current VPN state as "vpn://state" (copied under the lock, emitted outside it); a
// poisoned lock emits nothing; an emit failure is logged.
void publish_vpn_state(shell::App& app, AppState& state);
// Sets status Disconnected and clears tunnel_ip, connected_since and error; returns `result`
// unchanged, or "Lock poisoned: {}" when the lock is poisoned.
Status mark_tunnel_disconnected(PoisonableMutex<VpnState>& vpn_state, Status result);

}  // namespace corvane::client
