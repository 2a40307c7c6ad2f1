/*
 * Plays the server side of an OAuth authorization-code login with PKCE. The authorize route stores
 * a pending code and redirects to a loopback address; the token route trades that code, or the
 * current refresh token, for test JWTs. Handlers and setters meet in one shared State, guarded by
 * its mutex. Callback overrides, scripted token replies, a delay and a refusal switch let a test
 * force failures, and each request that can be parsed is recorded for later inspection.
 */
#include "testkit/fake_idp.h"

#include <map>

#include <fmt/format.h>

#include "base/base64url.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/random.h"
#include "net/url.h"

namespace corvane::testkit {
namespace {

struct PendingCode {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::string method;
};

FakeReply oauth_error(std::string error, std::string description) {
  Json body = {{"error", std::move(error)}, {"error_description", std::move(description)}};
  return FakeReply::json(400, to_compact_json(body));
}

}  // namespace

// The handlers hold this through a shared_ptr, so it lives as long as any of them does. authorize,
// token and decide_token lock the mutex themselves; tokens and claims expect the caller to hold
// it.
struct FakeIdentityProvider::State {
  mutable std::mutex mutex;
  std::string client_id;
  FakeIdpUser user;
  std::optional<std::string> callback_state;
  std::optional<std::string> callback_error;
  bool issue_refresh_token = true;
  std::deque<FakeReply> scripted;
  std::map<std::string, PendingCode> codes;
  std::string refresh_token;
  std::vector<net::QueryPairs> authorizations;
  std::vector<net::QueryPairs> token_forms;
  int issued = 0;
  std::chrono::milliseconds token_delay{0};
  bool refuse_refresh = false;

  // The counter keeps successive tokens distinct even if the random part repeated: rt-1-..., then
  // rt-2-....
  std::string new_refresh_token() { return fmt::format("rt-{}-{}", ++issued, random_hex(8)); }

  std::string claims(const std::string& audience) const {
    Json claims = {{"sub", user.sub}, {"aud", audience}, {"iss", "fake-idp"}};
    if (user.name) claims["name"] = *user.name;
    if (user.email) claims["email"] = *user.email;
    if (user.username) claims["username"] = *user.username;
    return to_compact_json(claims);
  }

  // Issuing a refresh token overwrites the stored one, which is how rotation works: the previous
  // token stops matching at once. The access token's audience is the requested resource, the ID
  // token's is the client ID.
  FakeReply tokens(const std::string& audience, bool with_refresh) {
    Json body = {{"access_token", make_test_jwt(claims(audience))},
                 {"id_token", make_test_jwt(claims(client_id))},
                 {"token_type", "Bearer"},
                 {"expires_in", 3600}};
    if (with_refresh) {
      refresh_token = new_refresh_token();
      body["refresh_token"] = refresh_token;
    }
    return FakeReply::json(200, to_compact_json(body));
  }

  FakeReply authorize(const net::ServerRequest& request) {
    auto query = request.query_pairs();
    if (!query) return FakeReply::text(400, "bad query");
    std::lock_guard lock(mutex);
    // Recorded before the checks below, so requests refused by them show up in
    // authorization_requests too.
    authorizations.push_back(*query);
    const auto redirect_uri = pair_value(*query, "redirect_uri");
    const auto state = pair_value(*query, "state");
    if (!redirect_uri || !state) return FakeReply::text(400, "missing redirect_uri or state");
    // Only loopback redirects: the browser must never be sent elsewhere.
    auto target = net::parse_http_url(*redirect_uri);
    if (!target || (target->host != "localhost" && target->host != "127.0.0.1")) {
      return FakeReply::text(400, "redirect_uri must be a loopback address");
    }
    net::QueryPairs callback;
    if (callback_error) {
      callback = {{"error", *callback_error}, {"state", callback_state.value_or(*state)}};
    } else {
      const std::string code = "code-" + random_hex(12);
      codes[code] = PendingCode{pair_value(*query, "client_id").value_or(""), *redirect_uri,
                                pair_value(*query, "code_challenge").value_or(""),
                                pair_value(*query, "code_challenge_method").value_or("")};
      callback = {{"code", code}, {"state", callback_state.value_or(*state)}};
    }
    target->append_query_pairs(callback);
    FakeReply reply = FakeReply::text(302, "");
    return reply.with_header("Location", target->to_string());
  }

  // decide_token takes and releases the mutex itself, so the lock here must come after it;
  // std::mutex is not recursive. The delay applies to every reply, scripted ones and errors
  // included.
  FakeReply token(const net::ServerRequest& request) {
    FakeReply reply = decide_token(request);
    std::lock_guard lock(mutex);
    return reply.after(token_delay);
  }

  FakeReply decide_token(const net::ServerRequest& request) {
    auto form = net::parse_form_urlencoded(request.body);
    if (!form) return oauth_error("invalid_request", "form is not valid");
    std::lock_guard lock(mutex);
    token_forms.push_back(*form);
    // A scripted reply wins over the checks below and leaves codes and the refresh token
    // untouched, so a client can retry with the same code after a scripted failure.
    if (!scripted.empty()) {
      FakeReply reply = std::move(scripted.front());
      scripted.pop_front();
      return reply;
    }
    const auto grant = pair_value(*form, "grant_type").value_or("");
    if (pair_value(*form, "client_id") != client_id) return oauth_error("invalid_client", "unknown client");
    const std::string resource = pair_value(*form, "resource").value_or("");
    if (grant == "authorization_code") {
      const auto code = pair_value(*form, "code").value_or("");
      const auto found = codes.find(code);
      if (found == codes.end()) return oauth_error("invalid_grant", "unknown or used code");
      const PendingCode pending = found->second;
      // Erased before the checks that follow: a code works once, and a failed redirect or PKCE
      // check uses it up as well. pending is a copy because erase invalidates found.
      codes.erase(found);
      if (pending.redirect_uri != pair_value(*form, "redirect_uri")) {
        return oauth_error("invalid_grant", "redirect_uri mismatch");
      }
      const auto verifier = pair_value(*form, "code_verifier").value_or("");
      const auto digest = sha256(verifier);
      // The challenge encodes the raw digest bytes, not their hex text. Only S256 is accepted, so
      // a code requested with plain or without a method fails here.
      const std::string challenge =
          base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
      if (pending.method != "S256" || challenge != pending.challenge) {
        return oauth_error("invalid_grant", "PKCE verification failed");
      }
      return tokens(resource, issue_refresh_token);
    }
    if (grant == "refresh_token") {
      const auto presented = pair_value(*form, "refresh_token").value_or("");
      // An absent field is read as an empty string; without the empty() test it would match while
      // no refresh token has been issued.
      if (refuse_refresh || refresh_token.empty() || presented != refresh_token) {
        return oauth_error("invalid_grant", "refresh token is invalid or was rotated");
      }
      // A refresh rotates the token whatever issue_refresh_token says. After rt-1-... is redeemed,
      // only the new rt-2-... is accepted.
      return tokens(resource, true);
    }
    return oauth_error("unsupported_grant_type", "grant type not supported");
  }
};

// Returns the first match, so later duplicates of a name are ignored. A name present with an empty
// value is distinct from an absent one.
std::optional<std::string> pair_value(const net::QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The signature part is a fixed text and the header says alg none, so a client that verifies
// signatures will not accept this token.
std::string make_test_jwt(const std::string& claims_json) {
  return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(claims_json) + ".sig";
}

FakeIdentityProvider::FakeIdentityProvider() : state_(std::make_shared<State>()) {
  state_->client_id = client_id_;
  server_ = FakeHttpServer::start();
  server_->on("GET", "/oidc/auth",
              [state = state_](const net::ServerRequest& r) { return state->authorize(r); });
  server_->on("POST", "/oidc/token",
              [state = state_](const net::ServerRequest& r) { return state->token(r); });
}

FakeIdentityProvider::~FakeIdentityProvider() {
  server_->stop();
}

std::string FakeIdentityProvider::issuer() const {
  return server_->url("/oidc");
}

void FakeIdentityProvider::set_user(FakeIdpUser user) {
  std::lock_guard lock(state_->mutex);
  state_->user = std::move(user);
}
void FakeIdentityProvider::set_callback_state(std::optional<std::string> state) {
  std::lock_guard lock(state_->mutex);
  state_->callback_state = std::move(state);
}
void FakeIdentityProvider::set_callback_error(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->callback_error = std::move(error);
}
void FakeIdentityProvider::set_issue_refresh_token(bool issue) {
  std::lock_guard lock(state_->mutex);
  state_->issue_refresh_token = issue;
}
void FakeIdentityProvider::script_token_replies(std::vector<FakeReply> replies) {
  std::lock_guard lock(state_->mutex);
  for (auto& reply : replies) state_->scripted.push_back(std::move(reply));
}
void FakeIdentityProvider::set_refuse_refresh(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_refresh = refuse;
}
void FakeIdentityProvider::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->token_delay = delay;
}
// Replaces the one accepted token, so one issued earlier stops working. An empty string makes
// every refresh fail.
void FakeIdentityProvider::set_current_refresh_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_token = std::move(token);
}
std::string FakeIdentityProvider::current_refresh_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->refresh_token;
}
std::vector<net::QueryPairs> FakeIdentityProvider::authorization_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizations;
}
std::vector<net::QueryPairs> FakeIdentityProvider::token_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->token_forms;
}

}  // namespace corvane::testkit
