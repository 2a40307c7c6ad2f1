/*
 * Carries out the sign-in commands on one client built from the loaded configuration. Control
 * enters through the coroutine, which hands the command to the synchronous `run`; that picks the
 * action from the variant. Status and whoami both read the same summary of the sign-in state and
 * differ in what they print, as JSON or as text. Login goes further than signing in: it also
 * obtains a token for each configured service before it reports success.
 */
#include "commands/auth_command.h"

#include <string>

#include "auth_core/auth_client.h"
#include "auth_core/auth_state.h"
#include "auth_core/login.h"
#include "auth_core/service_tokens.h"
#include "auth_core/sign_out.h"
#include "base/json.h"
#include "cli_core/config.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

using auth::AuthClient;
using auth::AuthStateSummary;
using auth::UserProfile;

const std::string& display_name(const UserProfile& user) {
  return user.name ? *user.name : user.user_id;
}

void append_user_lines(std::string& out, const UserProfile& user) {
  out += "用户：" + display_name(user) + "\n";
  if (user.email) out += "账号：" + *user.email + "\n";
}

// `token_valid` is tested first and wins over `logged_in`. A stored sign-in without a valid token
// gives "stored_unverified", and neither of the two gives "missing".
std::string token_state(const AuthStateSummary& summary) {
  if (summary.token_valid) return "valid";
  return summary.logged_in ? "stored_unverified" : "missing";
}

CliStatus run_login(const AuthClient& client, bool force_consent) {
  CVCLI_TRY(const UserProfile profile, auth::login(client, force_consent));
  std::string verified;
  // Each service has its own audience, so each needs its own refresh. The first failure ends the
  // command, and the success text is not printed even if earlier services passed.
  for (const auto& resource : effective_auth_resources(client.config())) {
    auto token = auth::refresh_access_token(client, resource.audience);
    if (!token) {
      const CliError& failure = token.error();
      // Wraps the failure to name the service, while keeping its code and suggestion for the
      // caller.
      CliError error(failure.code(), "服务 " + resource.name + " 授权验证失败：" + failure.message(),
                     failure.suggestion());
      // The request id is not part of the constructor call and may be absent, so it is copied
      // separately.
      if (failure.request_id()) error.set_request_id(*failure.request_id());
      return error;
    }
    // Puts the separator between names only: services A and B give "A、B".
    if (!verified.empty()) verified += "、";
    verified += resource.name;
  }
  std::string out = "登录成功。\n\n";
  append_user_lines(out, profile);
  out += "状态：已登录\n";
  out += "已验证服务：" + verified + "\n";
  write_stream(stdout, out);
  return {};
}

CliStatus run_status(const AuthClient& client, bool json) {
  CVCLI_TRY(const AuthStateSummary summary, auth::summarize_auth_state(client));
  if (json) {
    Json value = Json::object();
    value["logged_in"] = summary.logged_in;
    value["provider"] = summary.mode;
    value["suggestion"] = summary.logged_in ? "使用 doctor --service ocr|asr --json 验证对应服务 Token"
                                            : "执行 cvcli auth login";
    value["token_state"] = token_state(summary);
    value["token_valid"] = summary.token_valid;
    value["user"] = auth::user_profile_to_output(summary.user);
    write_stream(stdout, to_pretty_json(value) + "\n");
    return {};
  }
  // Being signed out is an answer and not an error, so the command still ends in success.
  if (!summary.logged_in) {
    write_stream(stdout, "登录状态：未登录\n\n请先执行：\ncvcli auth login\n");
    return {};
  }
  std::string out = "登录状态：已登录\n认证来源：" + summary.mode + "\n";
  // The profile is optional even when signed in; without it the user lines are left out.
  if (summary.user) append_user_lines(out, *summary.user);
  out += std::string("Token 状态：") + (summary.token_valid ? "当前会话有效" : "已保存（未验证服务 Token）") +
         "\n";
  write_stream(stdout, out);
  return {};
}

CliStatus run_whoami(const AuthClient& client, bool json) {
  CVCLI_TRY(const AuthStateSummary summary, auth::summarize_auth_state(client));
  if (json) {
    const auto& user = summary.user;
    Json value = Json::object();
    // Absent values are written as null, so the object has the same five keys whether or not
    // anyone is signed in. `user` is tested before its members because it may be empty.
    value["email"] = user && user->email ? Json(*user->email) : Json(nullptr);
    value["logged_in"] = summary.logged_in;
    value["name"] = user && user->name ? Json(*user->name) : Json(nullptr);
    value["provider"] = summary.mode;
    value["user_id"] = user ? Json(user->user_id) : Json(nullptr);
    write_stream(stdout, to_pretty_json(value) + "\n");
    return {};
  }
  // The text form consists of profile lines alone, so it depends on `user` being present.
  if (!summary.user) {
    write_stream(stdout, "未登录\n");
    return {};
  }
  std::string out;
  append_user_lines(out, *summary.user);
  write_stream(stdout, out);
  return {};
}

CliStatus run(AuthCommand command) {
  CVCLI_TRY(Config config, Config::load());
  CVCLI_TRY(const AuthClient client, AuthClient::create(std::move(config)));
  if (const auto* login = std::get_if<AuthCommand::Login>(&command.value))
    return run_login(client, login->force_consent);
  if (std::holds_alternative<AuthCommand::Logout>(command.value)) {
    CVCLI_TRY(const auth::SignOutOutcome outcome, auth::sign_out(client));
    write_stream(stdout, "已退出登录。\n");
    // A failed revocation is a warning on standard error. The command still succeeds, and standard
    // output holds the same line as after a full sign-out.
    if (outcome.revocation == auth::Revocation::failed) {
      write_stream(stderr, "警告：未能在身份提供方吊销 refresh token（" + outcome.problem +
                               "）；本机登录态已清除。\n");
    }
    return {};
  }
  if (const auto* status = std::get_if<AuthCommand::Status>(&command.value))
    return run_status(client, status->json);
  // Whoami is the last alternative left. Another one added to `AuthCommand` needs its own branch
  // above, or std::get throws here.
  return run_whoami(client, std::get<AuthCommand::Whoami>(command.value).json);
}

}  // namespace

CommandTask run_auth_command(AuthCommand command) {
  // The sign-in blocks (browser wait, token exchanges, pipe I/O); it runs on this worker thread.
  co_return run(std::move(command));
}

}  // namespace corvane::cvcli
