// The current user's credential store: generic credentials (CredWriteW, CredReadW, CredDeleteW
// with CRED_TYPE_GENERIC and local-machine persistence).
//
// Stand-in: one file per credential in <user profile>/AppData/Roaming/Microsoft/Credentials
// (folder 0700, files 0600), written atomically and protected with dpapi.h, so the secret is
// never stored in the clear and only the user it belongs to can read it. Target names are
// case-insensitive, as on Windows. File faults (file_faults.h) on that folder make the store fail.
//
// Windows: the system's credential manager; the limits (2560 secret bytes, 32767 characters of
// target name, 513 of user name) are checked before it is called, since not every credential
// manager refuses what exceeds them. File faults on the text
// "AppData\\Roaming\\Microsoft\\Credentials\\<target>" make it fail as the stand-in does (reading:
// FileOp::open; writing: FileOp::open and FileOp::rename; deleting: FileOp::remove).
//
// Blocking; run on the blocking pool in asynchronous code.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace corvane::platform {

struct GenericCredential {
  std::string target_name;  // the credential's name (at most 32767 characters on Windows)
  std::string user_name;
  std::string secret;  // the credential blob (at most 2560 bytes on Windows)
};

inline constexpr std::size_t kMaxCredentialSecretBytes = 2560;

// Creates or replaces the credential. Errors: 87 for an empty target name or a secret over the
// limit (on Windows also for a target or user name over its limit); file, protection or system
// errors otherwise.
Status write_generic_credential(const GenericCredential& credential);

// The stored credential. A missing one fails with error 1168 (os_error::kNotFound, "Element not
// found."), which callers tell apart from every other failure.
Result<GenericCredential> read_generic_credential(std::string_view target_name);

// Removes the credential; a missing one fails with 1168.
Status delete_generic_credential(std::string_view target_name);

}  // namespace corvane::platform
