// Checks of what a client asks the privileged helper to use: the tunnel program, the identity
// file, the DNS range and the host lists of a "ziti_start" request, and the identity paths of
// "ziti_start" and "ziti_reset_identity".
//
// Identity files are bound to the client by the rule of helper_contracts/identity_path.h.
//
// Blocking (file-system queries); nothing is changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper_contracts/helper_records.h"
#include "helper_contracts/identity_path.h"

namespace corvane::helper {

// The process at the other end of the control pipe.
struct ClientIdentity {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
};

// The profile folder of a user id (production: platform::user_profile_dir_for_user_id).
using ProfileResolver = std::function<Result<std::filesystem::path>(std::uint32_t uid)>;

inline constexpr std::size_t kMaxResolverDomains = 16;
inline constexpr std::size_t kMaxWarmupHosts = 64;
inline constexpr std::size_t kMaxControllerHosts = 16;

// Absent stays absent; more than `max` entries: "too many {label} entries (maximum {max})"; an
// entry that fails the DNS name rule: "invalid {label} entry"; otherwise the entries trimmed,
// without trailing dots, ASCII-lower-cased, without duplicates, in ascending byte order.
Result<std::optional<std::vector<std::string>>> normalize_host_list(
    const std::optional<std::vector<std::string>>& list, std::size_t max, std::string_view label);

// The validated start request or the first refusal, checked in this order: managed tunnel
// program, no identity_dir, managed DNS range, resolver domains (16), warm-up hosts (64),
// controller hosts (16), identity path present and managed. The caller refuses a request
// without `zet_bin` first. `client_profile` is the sender's profile folder (nothing when it
// cannot be told, which refuses every identity path).
Result<TunnelStartRequest> validate_start_request(const HelperCommand& command,
                                                  const Result<std::filesystem::path>& client_profile);

}  // namespace corvane::helper
