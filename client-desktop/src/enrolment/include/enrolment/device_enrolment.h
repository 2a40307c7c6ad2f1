// Enrolling this device: the provisioning API issues a one-time token, the tunnel program turns
// it into an identity (ziti-identity.json), and the identity is stored protected as
// ziti-identity.dpapi; the token and every plaintext trace are deleted on every way out.
//
// The tunnel program is located and checked before the enrolment request is sent, so a missing
// or unfit program never spends a server-side enrolment.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/result.h"
#include "enrolment/captured_command.h"
#include "provisioning/provisioning_routes.h"

namespace corvane::client {

inline constexpr std::string_view kEnrollmentPhaseLabel = "Ziti enrollment";
inline constexpr std::size_t kEnrollCaptureLimit = 262144;
inline constexpr std::size_t kEnrollDetailChars = 1000;

// Durations of an enrolment; tests shorten them.
struct EnrolmentTimings {
  std::chrono::milliseconds tunnel_timeout{45000};
  std::chrono::milliseconds phase_budget{90000};
  std::chrono::milliseconds attempt_check{100};
  CapturedCommandTimings runner{};
};

struct EnrolmentRequest {
  std::optional<std::filesystem::path> resource_dir;  // where locate_ziti_sidecar looks first
  std::string provision_api_url;
  std::string access_token;
  std::string device_name;
  std::string machine_id;
  std::string platform = "windows";
  std::uint64_t expected_auth_generation = 0;
  std::uint64_t attempt_id = 0;  // the connect attempt id the caller holds as current
};

// The standard error of a failed run, white space collapsed, cut to 1000 characters.
std::string condense_enroll_output(std::string_view stderr_bytes);

boost::asio::awaitable<Result<ZitiEnrollServerResponse>> enroll_device(AppState& state,
                                                                       EnrolmentRequest request,
                                                                       EnrolmentTimings timings);

// The body of the command ziti_enroll: under the connection operation lock, checks the session,
// takes the token, settings and machine ID, runs enroll_device as the phase "Ziti enrollment"
// (90 s, cancelled within 100 ms by a newer connect attempt) and stores the Device ID (a failure
// there is only logged).
boost::asio::awaitable<Result<ZitiEnrollServerResponse>> enroll_ziti_identity(
    AppState& state, std::optional<std::filesystem::path> resource_dir, std::string device_name,
    std::uint64_t expected_auth_generation, EnrolmentTimings timings);

}  // namespace corvane::client
