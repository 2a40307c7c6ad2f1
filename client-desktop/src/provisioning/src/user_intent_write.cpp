// Kept apart from the readers: the gated intent write lives in the client state component, whose
// object file must not be linked beside the helper client's intent reader (both define
// set_vpn_error_state).
#include "app/persisted_state.h"
#include "files/logging.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {

boost::asio::awaitable<void> persist_user_intent(AppState& state, std::string intent,
                                                 std::uint64_t attempt_id) {
  Status written = co_await persist_user_intent_once(state, std::move(intent), attempt_id);
  if (!written) {
    log_warn("corvane_vpn_client::ziti", "user intent persistence delayed",
             {text_field("error", written.error().message())});
  }
}

}  // namespace corvane::client
