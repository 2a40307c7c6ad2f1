// Data protection for the current user (CryptProtectData / CryptUnprotectData with
// CRYPTPROTECT_UI_FORBIDDEN, no entropy, no description).
//
// Stand-in: XSalsa20-Poly1305 (libsodium secretbox) under a per-user 32-byte key kept in
// <user profile>/AppData/Roaming/Microsoft/Protect/corvane-user.key (file 0600, folder 0700),
// created on first use. The user profile is the machine's (USERPROFILE, see machine.h), so a
// different profile is a different user: a blob made under another user's key fails to
// unprotect, as on Windows.
//
// Blob layout: "CVDP" | version 1 | key id (8 bytes) | nonce (24 bytes) | secretbox(data).
// Windows: the system's own blob and errors (another user's blob: NTE_BAD_KEY_STATE).
// Blocking (file access); run on the blocking pool in asynchronous code.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace corvane::platform {

// Protects the bytes for the current user; the result is an opaque blob.
Result<std::string> dpapi_protect(std::string_view data);

// Recovers the bytes of a blob made by dpapi_protect. Errors: os_error::kBadKeyState
// (NTE_BAD_KEY_STATE) for a blob of another user (or when this user has no key yet), 13 ("The
// data is invalid.") for bytes that are not a blob or were changed.
Result<std::string> dpapi_unprotect(std::string_view blob);

}  // namespace corvane::platform
