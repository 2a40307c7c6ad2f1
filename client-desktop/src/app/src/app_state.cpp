/*
 * Builds the pieces that the client's parts share: token cells that start empty, and one AppState
 * that takes over the configuration, cells and subsystem states given to it.
 */
#include "app/app_state.h"

namespace corvane::client {

TokenCell make_token_cell() {
  return std::make_shared<PoisonableMutex<std::optional<TokenRecord>>>();
}

// The cells are shared rather than duplicated, so other holders see the same tokens and settings.
// llm_proxy and broker may be null; setup_app passes null when no subsystem supplies them.
std::shared_ptr<AppState> make_app_state(OAuthConfig oauth_config, TokenCell access_token_cell,
                                         TokenCell llm_token_cell, SettingsCell settings,
                                         std::shared_ptr<LlmProxyState> llm_proxy,
                                         std::shared_ptr<BrokerState> broker) {
  auto state = std::make_shared<AppState>();
  state->oauth_config = std::move(oauth_config);
  state->access_token_cell = std::move(access_token_cell);
  state->llm_token_cell = std::move(llm_token_cell);
  state->settings = std::move(settings);
  state->llm_proxy = std::move(llm_proxy);
  state->broker = std::move(broker);
  return state;
}

}  // namespace corvane::client
