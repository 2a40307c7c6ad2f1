/*
 * Small helpers over the client's shared state: they compare and update values behind poisonable
 * locks, and keep the user's connect or disconnect wish in a file. Each handles a poisoned lock in
 * its own way: no match, nothing published, or an error.
 */
#include "helper_client/client_state_helpers.h"

#include "app/client_events.h"
#include "base/utf8.h"
#include "files/app_data_dir.h"
#include "files/file_store.h"
#include "files/logging.h"

namespace corvane::client {
namespace {
constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";
}  // namespace

// No current attempt, or a poisoned lock, counts as no match.
bool connect_attempt_matches(PoisonableMutex<std::optional<std::uint64_t>>& current,
                             std::uint64_t attempt_id) {
  auto guard = current.lock();
  if (!guard) return false;
  return **guard && ***guard == attempt_id;
}

bool paths_equal_normalized(const std::optional<std::string>& reported, std::string_view expected) {
  if (!reported) return false;
  return normalize_windows_path(*reported) == normalize_windows_path(expected);
}

// A missing file gives an empty optional, while any unknown word is an error. Surrounding white
// space is ignored, so "connected" with a line break still reads as "connected".
Result<std::optional<std::string>> read_user_intent_file() {
  CORVANE_TRY(auto text, read_app_data_file(kUserIntentFileName));
  if (!text) return std::optional<std::string>();
  const std::string_view word = trim_unicode_whitespace(*text);
  if (word == "connected" || word == "disconnected") return std::optional<std::string>(std::string(word));
  return Error("Invalid persisted user intent");
}

Status write_user_intent_file(std::string_view intent) {
  auto written = write_app_data_file(kUserIntentFileName, intent);
  if (!written) {
    return Error("Failed to persist user_intent=" + std::string(intent) + ": " + written.error().message());
  }
  return {};
}

// The state is copied in an inner scope so that the lock is released before the event is emitted.
// A failed emit is only logged.
void publish_vpn_state(shell::App& app, AppState& state) {
  VpnState copy;
  {
    auto guard = state.vpn_state.lock();
    if (!guard) return;
    copy = **guard;
  }
  if (auto emitted = emit_vpn_state(app, copy); !emitted) {
    log_warn(kLogTarget, "emit vpn://state failed: " + emitted.error().message());
  }
}

// Clears the tunnel fields whether `result` is a success or a failure, then hands it back. A
// poisoned lock replaces it with the lock error. Nothing is published here.
Status mark_tunnel_disconnected(PoisonableMutex<VpnState>& vpn_state, Status result) {
  auto guard = vpn_state.lock();
  if (!guard) return Error("Lock poisoned: " + guard.error().message());
  (*guard)->status = VpnStatus::Disconnected;
  (*guard)->tunnel_ip.reset();
  (*guard)->connected_since.reset();
  (*guard)->error.reset();
  return result;
}

}  // namespace corvane::client
