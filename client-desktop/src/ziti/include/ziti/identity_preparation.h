// The first step of every connect attempt: leaves the device with a protected overlay identity
// that the provisioning service has not rejected. A legacy plaintext identity is moved into
// protected storage; an identity that cannot be decrypted or holds invalid content, or one the
// service wants replaced, is reset and the device enrolled afresh; a missing one is enrolled; a
// revoked device is refused (never reset); the Device ID is repaired from the service's answer.
//
// A transient failure of the service does not block a connection when a usable identity exists;
// an unreadable identity file (an I/O or folder error) fails the attempt and keeps the identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"
#include "enrolment/device_enrolment.h"

namespace corvane::client {

inline constexpr std::string_view kRevokedAccessText = "您的访问权限已被管理员吊销，请联系管理员";

// True when the inspection of the local identity failed because the identity cannot be decrypted
// for this user or its content is invalid (not for read, folder or protection failures).
bool is_unusable_identity_error(std::string_view inspection_error);
// The identity-status refusals, read from the fixed "verify failed: {status} " prefix.
bool is_verify_unauthorized(std::string_view error);
bool is_verify_forbidden(std::string_view error);

// `attempt` is the connect attempt id this attempt holds; `resource_dir` is where enrolment looks
// for the tunnel program first.
boost::asio::awaitable<Status> prepare_identity_for_connect(AppState& state, std::uint64_t attempt,
                                                            std::optional<std::filesystem::path> resource_dir,
                                                            EnrolmentTimings timings);

}  // namespace corvane::client
