// The sandbox's fakes accept the access tokens its OpenID Connect provider signs: a compact JWS
// with RS256 over the provider's public key, the provider's issuer, and an expiry still ahead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::testkit {

class SandboxTokenCheck {
 public:
  // `public_key_pem`: the provider's signing key (SubjectPublicKeyInfo PEM).
  static Result<std::shared_ptr<const SandboxTokenCheck>> create(std::string_view public_key_pem,
                                                                 std::string issuer);
  ~SandboxTokenCheck();

  bool accepts(std::string_view token) const;

 private:
  struct Key;
  SandboxTokenCheck(std::unique_ptr<Key> key, std::string issuer);
  std::unique_ptr<Key> key_;
  std::string issuer_;
};

}  // namespace corvane::testkit
