// base64url (RFC 4648 section 5, URL-safe alphabet) without "=" padding, as JSON web tokens and
// PKCE challenges use it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

std::string base64url_encode(std::string_view bytes);

// Strict: only the URL-safe alphabet, no padding, no length of 1 modulo 4, and the unused low
// bits of the last character must be zero.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace corvane
