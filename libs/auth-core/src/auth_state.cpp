/*
 * Summarises the sign-in for display: under the link provider by asking the broker, otherwise from
 * the locally stored records.
 */
#include "auth_core/auth_state.h"

#include "auth_core/broker_client.h"
#include "auth_core/sign_in_store.h"

namespace corvane::cvcli::auth {

CliResult<AuthStateSummary> summarize_auth_state(const AuthClient& client) {
  AuthStateSummary summary;
  if (LinkBrokerSettings* link = client.link()) {
    // A broker failure is returned as an error, whereas the standalone branch always yields a
    // summary.
    CVCLI_TRY(const BrokerResponse reply,
              broker_request(*link, kOperationStatus, std::nullopt, std::nullopt));
    summary.mode = "corvane-link";
    summary.logged_in = reply.authenticated;
    summary.token_valid = reply.authenticated && reply.connected;
    summary.user = reply.user;
    summary.message = !reply.authenticated ? "Corvane Zuro 尚未登录"
                      : !reply.connected   ? "Corvane Zuro 已登录但尚未连接"
                                           : "Corvane Zuro 已登录并连接";
    return summary;
  }
  summary.mode = "standalone";
  // Every load error counts as signed out, not just a missing token.
  summary.logged_in = load_refresh_token().ok();
  summary.message = summary.logged_in ? "已保存登录态" : "未登录";
  // The user in auth.json wins; profile.json is consulted when that file is unreadable or names no
  // user.
  if (auto file = read_auth_file(); file && file->user) {
    summary.user = file->user;
  } else if (auto profile = read_profile()) {
    summary.user = std::move(*profile);
  }
  return summary;
}

}  // namespace corvane::cvcli::auth
