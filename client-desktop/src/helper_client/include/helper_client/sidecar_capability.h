// The tunnel program's Windows Unicode path capability, as far as the helper client needs it:
// the level declared by the marker "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=<digits>" in the program's
// bytes, and the check that a shipped copy has level 1 or more and is no downgrade of the
// installed copy. Blocking (reads up to 64 MiB).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace corvane::client {

inline constexpr std::uint64_t kSidecarSizeLimit = 67108864;

// The declared level (0 without a marker). Errors: "inspect Ziti sidecar {path}: {e}",
// "Ziti sidecar is not a regular file: {path}", "Ziti sidecar exceeds 67108864 bytes: {path}",
// "read Ziti sidecar {path}: {e}".
Result<std::uint32_t> inspect_ziti_sidecar(const std::filesystem::path& path);

Result<std::uint32_t> check_sidecar_unicode_capability(const std::filesystem::path& candidate,
                                                       const std::filesystem::path& installed);

}  // namespace corvane::client
