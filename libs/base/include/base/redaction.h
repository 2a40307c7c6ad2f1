// Keeping secrets out of logs, panic reports and support files.
//
// A text "holds a sensitive marker" when its ASCII-lower-cased copy (only A to Z change)
// contains one of the markers as a substring. `kSensitiveMarkers` is the list used for log lines
// and panic payloads; other writers (the support bundle) may test their own list with
// `contains_marker`.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace corvane {

inline constexpr std::array<std::string_view, 25> kSensitiveMarkers = {
    "access_token", "accesstoken", "refresh_token", "refreshtoken", "id_token", "idtoken", "authorization",
    "bearer ", "password", "private_key", "private key", "client_secret", "clientsecret",
    "?code=", "&code=", "?state=", "&state=",
    // Further secrets that would otherwise reach a log: object-storage credentials, API keys,
    // cookies, capabilities and the local capability's prefix.
    "secret", "session_token", "secret_key", "api_key", "apikey", "cookie", "capability", "cvlink_"};

inline constexpr std::string_view kRedactedPanicPayload = "[REDACTED: sensitive panic payload omitted]";
inline constexpr std::string_view kRedactedLine = "[REDACTED: sensitive line removed]";
// Longest payload kept in a panic report, in Unicode scalar values.
inline constexpr std::size_t kPanicPayloadMaxChars = 500;

// A-Z turned into a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// True when the lower-cased text contains one of `markers` (given in lower case).
bool contains_marker(std::string_view text, std::span<const std::string_view> markers);

// True when the text holds one of `kSensitiveMarkers`, in any letter case.
bool has_sensitive_marker(std::string_view text);

// The line, or kRedactedLine when it holds a sensitive marker.
std::string redact_sensitive_line(std::string_view line);

// Each control character (U+0000-U+001F, U+007F-U+009F) becomes a blank; bytes that are not
// valid UTF-8 become U+FFFD.
std::string sanitize_control_characters(std::string_view text);

// The payload field of a panic report: sanitized; then kRedactedPanicPayload when it holds a
// sensitive marker, else cut to kPanicPayloadMaxChars characters.
std::string redact_panic_payload(std::string_view payload);

}  // namespace corvane
