// The identity file the tunnel program is given. The tunnel runs with the helper's rights and
// opens what it is given by name, so it is never handed a path that a user can change: the
// helper reads the user's identity itself, through folders opened without following links, and
// hands the tunnel a private copy in a folder only the helper's account can read and write,
// "C:\ProgramData\corvane-vpn\tunnel-identity" (owned by that account, 0700; copies 0600). A copy
// lives while its tunnel runs: stopping the tunnel (or the tunnel's own end) removes it, and the
// helper's start removes what a helper that was killed left behind.
//
// Blocking (file-system work): run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/folder_handle.h"

namespace corvane::helper {

inline constexpr std::string_view kTunnelIdentityFolderName = "tunnel-identity";
// The largest identity file the helper reads.
inline constexpr std::uint64_t kIdentityFileLimit = 1048576;

// "C:\ProgramData\corvane-vpn\tunnel-identity" (nothing is created).
std::filesystem::path tunnel_identity_dir();

// The identity file at the absolute `path` as it is now: every folder on the way is opened
// without following a link, and the file itself must be a regular file (not a link) of at most
// kIdentityFileLimit bytes. Errors as platform::FolderHandle gives them (a link on the way 1920,
// a missing folder 3, a missing file 2).
Result<platform::EntryContents> read_identity_without_links(const std::filesystem::path& path);

// Writes a new private copy of an identity for the tunnel and returns its path. The folder is
// created when missing; one that is a link, not a folder or owned by another account is refused
// ("refusing to use tunnel identity folder {path}: {reason}").
Result<std::filesystem::path> write_tunnel_identity_copy(std::string_view bytes);

// Removes one copy made by write_tunnel_identity_copy; a copy already gone is success.
Status remove_tunnel_identity_copy(const std::filesystem::path& copy);

// Removes every copy (at the helper's start, when no tunnel of this helper runs). A missing
// folder is success.
Status remove_tunnel_identity_copies();

}  // namespace corvane::helper
