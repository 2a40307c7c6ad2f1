/*
 * Runs an interactive sign-in from start to finish: bind a port, open the browser, wait for the
 * code, exchange it for tokens, then store the refresh token and the profile. Each step needs the
 * result of the one before, and the first failure ends the run with its error.
 */
#include "auth_core/login.h"

#include "auth_core/service_tokens.h"
#include "auth_core/sign_in_store.h"
#include "platform/url_opener.h"

namespace corvane::cvcli::auth {

CliResult<UserProfile> login(const AuthClient& client, bool force_consent,
                             const CallbackWaitTimings& timings) {
  // Checked first, so a linked client opens neither a port nor a browser.
  if (client.is_link()) {
    return CliError(ErrorCode::AUTH_LOGIN_FAILED, "当前登录态由 Corvane Zuro 管理",
                    "请在 Corvane Zuro 中完成登录");
  }
  const Config& config = client.config();
  // Bound before the browser opens, so the redirect finds a listener waiting.
  CVCLI_TRY(CallbackListener listener, bind_callback_listener(config.auth.redirect_ports));
  const std::string redirect_uri = listener.redirect_uri();
  const std::string verifier = random_alphanumeric(64);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_alphanumeric(32);
  CVCLI_TRY(const std::string url,
            build_authorize_url(config, redirect_uri, challenge, state, force_consent));
  if (auto opened = platform::open_url_in_default_browser(url); !opened) {
    return CliError(ErrorCode::AUTH_LOGIN_FAILED, "无法打开系统浏览器：" + opened.error().message(),
                    "请确认系统默认浏览器可用");
  }
  CVCLI_TRY(const std::string code, wait_for_callback(std::move(listener), state, timings));

  // The redirect URI has to equal the one in the authorize URL, and the verifier has to be the one
  // its challenge was made from, or the server refuses the code.
  const net::QueryPairs fields = {
      {"grant_type", "authorization_code"},
      {"client_id", config.auth.client_id},
      {"code", code},
      {"redirect_uri", redirect_uri},
      {"code_verifier", verifier},
      {"resource", config.auth.audience},
  };
  auto reply = post_token_request(client, fields);
  if (!reply) {
    return CliError(ErrorCode::AUTH_LOGIN_FAILED, "Logto token 请求失败：" + reply.error().message(),
                    "请检查网络、Logto 配置和回调地址");
  }
  CVCLI_TRY(const TokenResponse tokens, read_token_endpoint_reply(*reply, ErrorCode::AUTH_LOGIN_FAILED));
  CVCLI_TRY_STATUS(require_new_refresh_token(tokens));
  UserProfile profile =
      profile_from_token_response(tokens).value_or(UserProfile{"unknown", std::nullopt, std::nullopt});
  CVCLI_TRY_STATUS(save_auth_file(tokens.refresh_token, profile, config.auth));
  // Reads the file back to confirm that a sign-in was really stored; the profile is written only
  // after that.
  if (!read_auth_file()) {
    return CliError(ErrorCode::AUTH_LOGIN_FAILED, "Logto 登录成功但没有可持久化的 refresh token",
                    "请确认 Logto Native App 已允许 offline_access；如已有登录态，请执行 cvcli auth login "
                    "--force-consent");
  }
  CVCLI_TRY_STATUS(write_profile(profile));
  return profile;
}

}  // namespace corvane::cvcli::auth
