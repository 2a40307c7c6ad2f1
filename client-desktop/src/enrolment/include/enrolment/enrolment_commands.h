// Command bodies of the device enrolment and identity verification, for the command dispatcher
// to register. Each takes its decoded arguments and returns the JSON result or the error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "base/json.h"
#include "base/result.h"
#include "enrolment/device_enrolment.h"

namespace corvane::client {

struct ZitiEnrollArgs {
  std::string device_name;                 // deviceName
  std::uint64_t expected_auth_generation;  // expectedAuthGeneration
};

// ziti_enroll: {"identity_id","ott_jwt","role_attrs","controller_url"}. `resource_dir` is the
// client's resource folder (where the tunnel program is looked for first).
boost::asio::awaitable<Result<OrderedJson>> ziti_enroll(AppState& state, ZitiEnrollArgs args,
                                                        std::optional<std::filesystem::path> resource_dir,
                                                        EnrolmentTimings timings);

// ziti_verify_identity: the provisioning API's view of this machine's identity (seven keys,
// absent texts as null). When the identity is enrolled, not revoked and needs no re-enrolment,
// its identity_id is stored as the Device ID; a failure of that repair is only logged.
boost::asio::awaitable<Result<OrderedJson>> ziti_verify_identity(AppState& state);

}  // namespace corvane::client
