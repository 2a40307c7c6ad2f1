/*
 * Decides whether a bearer token was signed by one provider and is still valid. The provider's key
 * is parsed once, in create, and the resulting object is const and shared, so its callers check
 * against the same key and issuer. A token passes through splitting, signature check, decoding and
 * claim checks in that order, and the first step that fails refuses it.
 */
#include "sandbox_token_check.h"

#include <chrono>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/base64url.h"
#include "base/json.h"

namespace corvane::testkit {

struct SandboxTokenCheck::Key {
  EVP_PKEY* pkey = nullptr;
  // EVP_PKEY_free accepts null, so a Key whose PEM failed to parse is destroyed normally.
  ~Key() { EVP_PKEY_free(pkey); }
};

SandboxTokenCheck::SandboxTokenCheck(std::unique_ptr<Key> key, std::string issuer)
    : key_(std::move(key)), issuer_(std::move(issuer)) {}
// Defined here because destroying the unique_ptr needs the complete Key type, which the header
// only declares.
SandboxTokenCheck::~SandboxTokenCheck() = default;

Result<std::shared_ptr<const SandboxTokenCheck>> SandboxTokenCheck::create(std::string_view public_key_pem,
                                                                           std::string issuer) {
  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  if (!bio) return Error("cannot read the provider's public key");
  auto key = std::make_unique<Key>();
  key->pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key->pkey) return Error("the provider's public key is not a PEM public key");
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const SandboxTokenCheck>(new SandboxTokenCheck(std::move(key), std::move(issuer)));
}

bool SandboxTokenCheck::accepts(std::string_view token) const {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Requires exactly two dots. For "a.b.c" they sit at 1 and 3, so the signed part is "a.b" and
  // the signature "c".
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) return false;

  // The signature first: only what the provider signed is read as JSON.
  const std::string_view signed_part = token.substr(0, second);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) return false;
  // OpenSSL can return negative values on errors, which would count as true, hence the comparison
  // with 1.
  const bool valid =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(context);
  if (!valid) return false;

  auto header_text = base64url_decode(token.substr(0, first));
  auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!header_text || !payload_text) return false;
  auto header = parse_json_bounded(*header_text);
  auto payload = parse_json_bounded(*payload_text);
  if (!header || !payload || !header->is_object() || !payload->is_object()) return false;
  if (header->value("alg", "") != "RS256") return false;

  if (!payload->contains("iss") || (*payload)["iss"] != issuer_) return false;
  if (!payload->contains("exp") || !(*payload)["exp"].is_number()) return false;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The comparison is strict and has no leeway: at second 1000 an expiry of 1000 is refused and
  // 1001 accepted.
  return (*payload)["exp"].get<double>() > static_cast<double>(now);
}

}  // namespace corvane::testkit
