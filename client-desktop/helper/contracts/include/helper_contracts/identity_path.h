// The identity-file rule of the privileged helper: which identity files a client may have the
// helper use, checked when a request is accepted and again before every launch of the tunnel
// (a client can re-point folders of its own profile between the two).
//
// A path is accepted only when it lies inside the profile folder of the user that sent the
// request (known from the pipe's peer credentials), first as written (lexically normalised,
// before anything is resolved) and again in its canonical form, names a regular file and ends
// with one of the managed identity-file suffixes. Every refusal of a path, whether it exists or
// not, gives the one text kUnmanagedIdentityPath, so a client learns nothing about paths outside
// its profile.
//
// Blocking (file-system queries); nothing is changed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane::helper {

inline constexpr std::string_view kUnmanagedIdentityPath = "refusing to use an unmanaged identity path";

// True when the text, with every "\" read as "/", ends (case-sensitively) with one of the five
// managed identity-file suffixes.
bool is_managed_identity_path(std::string_view path);

// True when `path` lies strictly inside `folder`, compared component by component (both in the
// same form: both lexically normalised or both canonical).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical identity path or the refusal: "identity path must be absolute"; "identity file
// is unavailable: {e}" for a path inside the profile that cannot be resolved; otherwise
// kUnmanagedIdentityPath (outside the profile as written or as resolved, not a regular file, or
// without a managed suffix).
Result<std::filesystem::path> validate_identity_path(std::string_view path,
                                                     const std::filesystem::path& client_profile);

}  // namespace corvane::helper
