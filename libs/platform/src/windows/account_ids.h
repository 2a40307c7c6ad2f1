// Accounts as the platform interface numbers them (PipePeer::uid and the user ids of
// user_accounts.h). Windows names an account by its SID; a number stands for a SID within this
// process: the local system account is 0 (as root is on the stand-in), every other account gets
// the next number from 1000 up the first time the process meets it, so equal numbers mean equal
// SIDs. Numbers are never stored or sent to another process.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::platform::win32 {

inline constexpr std::uint32_t kSystemAccountId = 0;
// An account whose SID could not be read (a process of a more privileged account, whose token a
// user may not open): it equals no other account.
inline constexpr std::uint32_t kUnknownAccountId = 0xFFFFFFFFu;

std::uint32_t account_id_of_sid(PSID sid);

// The owner of an open file or folder (a handle with READ_CONTROL), numbered as above except that
// the Administrators group counts as the local system account (0): what an elevated
// administrator or the system itself creates belongs to that group, the machine's privileged
// owner (root on the stand-in).
Result<std::uint32_t> handle_owner_account_id(HANDLE handle);

// The SID of a number this process gave out (nothing for numbers it did not).
std::optional<std::vector<unsigned char>> account_sid(std::uint32_t id);

// The account of a process: the user SID of its token (OpenProcess with limited query rights,
// OpenProcessToken, GetTokenInformation(TokenUser)).
Result<std::uint32_t> process_account_id(DWORD pid);

// The account this process runs as.
Result<std::uint32_t> current_account_id();

// The user SID of the token of an open process (OpenProcessToken, GetTokenInformation(TokenUser)).
// A user's program may not read the token of a service's process (error 5); the system's session
// table still names that process's user (process_user_sid_from_session_table).
Result<std::vector<unsigned char>> process_user_sid(HANDLE process);

// The user SID the session table gives for a process id (WTSEnumerateProcessesW, which the system
// fills for every process, whoever asks). Error 87 when the table has no such process.
Result<std::vector<unsigned char>> process_user_sid_from_session_table(DWORD pid);

// An account for messages: "DOMAIN\name (S-1-…)" (LookupAccountSidW, ConvertSidToStringSidW), the
// SID alone when it names no account the system knows.
std::string account_text_of_sid(PSID sid);

}  // namespace corvane::platform::win32
