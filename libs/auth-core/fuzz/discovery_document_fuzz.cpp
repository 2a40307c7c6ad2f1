// The identity provider's discovery document as `auth logout` reads it (revocation_endpoint_in):
// the metadata record, the issuer it must speak for, and the check of the revocation endpoint's
// URL, on any text. The first byte picks the configured issuer: one with TLS, one without (which
// lets a plain http endpoint through), or the input's first line. An endpoint the check lets
// through is an http(s) URL without credentials, plain http only for a provider without TLS,
// and it reads back as the same URL from its written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth_core/sign_out.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view issuer;
  switch (data[0] % 3) {
    case 0:
      issuer = "https://id.example/oidc";
      break;
    case 1:
      issuer = "http://127.0.0.1:8080/oidc/";
      break;
    default: {
      const std::size_t line_end = text.find('\n');
      issuer = text.substr(0, line_end);
      text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
      break;
    }
  }
  const auto endpoint = corvane::cvcli::auth::revocation_endpoint_in(text, issuer);
  if (!endpoint || !*endpoint) return 0;
  const auto url = corvane::net::parse_http_url(**endpoint);
  if (!url || !url->userinfo.empty()) std::abort();
  const auto issuer_url = corvane::net::parse_http_url(issuer);
  if (url->scheme != "https" && !(issuer_url && issuer_url->scheme == "http")) std::abort();
  const auto again = corvane::net::parse_http_url(url->to_string());
  if (!again || *again != *url) std::abort();
  return 0;
}
