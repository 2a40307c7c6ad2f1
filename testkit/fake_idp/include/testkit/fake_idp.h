// A fake OpenID Connect provider for sign-in tests, on a loopback port:
//   GET  {issuer}/auth   records the authorization request and redirects (302) to its
//                        redirect_uri with a fresh code and the request's state;
//   POST {issuer}/token  authorization_code (code once, client_id and redirect_uri as
//                        authorised, PKCE S256 verifier checked) and refresh_token (the current
//                        refresh token only; every success rotates it). Tokens name the
//                        requested resource as their audience.
// Failures answer 400 with an OAuth error body. Tests may script the next token replies, the
// callback's state and error, and the user's claims.
//
// The scripted browser program (FAKE_BROWSER_BINARY, to be named by CORVANE_BROWSER) fetches the
// authorization URL and follows its redirect to the callback; it only ever connects to loopback
// addresses.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/percent_encoding.h"
#include "testkit/http_fake.h"

namespace corvane::testkit {

inline constexpr const char* kFakeBrowserBinary = FAKE_BROWSER_BINARY;
// The browser appends every URL it is given to this file, one per line.
inline constexpr std::string_view kFakeBrowserRecordVariable = "CORVANE_FAKE_BROWSER_RECORD";
// "follow" (default) or "ignore" (the browser is opened but never reaches the callback).
inline constexpr std::string_view kFakeBrowserModeVariable = "CORVANE_FAKE_BROWSER_MODE";

struct FakeIdpUser {
  std::string sub = "user-1";
  std::optional<std::string> name = std::string("测试用户");
  std::optional<std::string> email = std::string("user@example.test");
  std::optional<std::string> username;
};

class FakeIdentityProvider {
 public:
  FakeIdentityProvider();
  ~FakeIdentityProvider();

  // "http://127.0.0.1:PORT/oidc"
  std::string issuer() const;
  const std::string& client_id() const { return client_id_; }

  void set_user(FakeIdpUser user);
  // The callback carries this state instead of the requested one.
  void set_callback_state(std::optional<std::string> state);
  // The callback carries `error` (and no code).
  void set_callback_error(std::optional<std::string> error);
  // Whether code exchanges issue a refresh token (default true).
  void set_issue_refresh_token(bool issue);
  // The next token requests are answered with these replies, in order, before any check.
  void script_token_replies(std::vector<FakeReply> replies);
  // Refresh grants are refused with invalid_grant (as for a revoked sign-in).
  void set_refuse_refresh(bool refuse);
  // Token replies are sent this long after the request was decided (0: at once).
  void set_token_delay(std::chrono::milliseconds delay);
  // Replaces the current refresh token (as if an earlier sign-in had issued it).
  void set_current_refresh_token(std::string token);
  std::string current_refresh_token() const;

  // The query of every authorization request, in order.
  std::vector<net::QueryPairs> authorization_requests() const;
  // The form of every token request, in order.
  std::vector<net::QueryPairs> token_requests() const;

  FakeHttpServer& server() { return *server_; }

  struct State;

 private:
  std::string client_id_ = "cvcli-test-client";
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

// The first value of `name` in the pairs, or nothing.
std::optional<std::string> pair_value(const net::QueryPairs& pairs, std::string_view name);
// An unsigned token "header.payload.sig" whose payload holds the claims object.
std::string make_test_jwt(const std::string& claims_json);

}  // namespace corvane::testkit
