// The sign-in record readers (auth.json, profile.json, token claims, the identity provider's
// token and error replies) on any text; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth_core/sign_in_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace corvane::cvcli::auth;
  switch (data[0] % 5) {
    case 0:
      (void)parse_auth_file(text);
      break;
    case 1:
      (void)parse_user_profile(text);
      break;
    case 2:
      (void)parse_jwt_claims(text);
      break;
    case 3:
      (void)parse_oauth_error(text);
      break;
    default:
      (void)parse_token_response(text);
      break;
  }
  return 0;
}
