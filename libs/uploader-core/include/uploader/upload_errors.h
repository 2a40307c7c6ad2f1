// The upload library's error texts.
//
// Failures are `corvane::Error` values whose message is the display text: a fixed English prefix
// followed directly by the cause, nested as "context: cause" ("sink error: object backend error:
// COS HTTP 403 Forbidden: ..."). The service clients put that text into their own message.
// No text ever carries a key, a credential or a token.
#pragma once

#include <string_view>

#include "base/result.h"

namespace corvane::uploader {

// Texts of the primitives.
inline constexpr std::string_view kInvalidSecretLengthText = "invalid secret length: expected 32 bytes";
inline constexpr std::string_view kEncryptionFailedText = "encryption failed";
// A part's encryption given up because the upload has ended; no caller sees it.
inline constexpr std::string_view kEncryptionStoppedText = "encryption stopped";
inline constexpr std::string_view kInvalidPartSizeText = "part size must be greater than zero";
inline constexpr std::string_view kTooManyPartsText = "too many parts for u32 part numbering";
inline constexpr std::string_view kEmptyFileText = "the file is empty: there is nothing to upload";
inline constexpr std::string_view kInvalidUtf8PathText = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kBadHeaderValueText = "failed to parse header value";
inline constexpr std::string_view kHeaderNotTextText = "failed to convert header to a str";

// Prefixes ("<prefix>: <cause>").
inline constexpr std::string_view kIoPrefix = "io error";
inline constexpr std::string_view kCryptoPrefix = "crypto error";
inline constexpr std::string_view kSinkPrefix = "sink error";
inline constexpr std::string_view kSessionPrefix = "session error";
inline constexpr std::string_view kSerializationPrefix = "serialization error";
inline constexpr std::string_view kObjectBackendPrefix = "object backend error";
inline constexpr std::string_view kAuthHttpPrefix = "auth HTTP error";
inline constexpr std::string_view kAuthBackendPrefix = "auth backend error";

inline Error with_prefix(std::string_view prefix, Error cause) {
  return std::move(cause).context(prefix);
}
inline Error with_prefix(std::string_view prefix, std::string_view cause) {
  return Error(std::string(cause)).context(prefix);
}

}  // namespace corvane::uploader
