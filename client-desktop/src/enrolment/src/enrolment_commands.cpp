#include "enrolment/enrolment_commands.h"

#include "app/app_settings.h"
#include "files/logging.h"
#include "provisioning/current_access_token.h"
#include "provisioning/provisioning_routes.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {

boost::asio::awaitable<Result<OrderedJson>> ziti_enroll(AppState& state, ZitiEnrollArgs args,
                                                        std::optional<std::filesystem::path> resource_dir,
                                                        EnrolmentTimings timings) {
  auto enrolled = co_await enroll_ziti_identity(state, std::move(resource_dir), std::move(args.device_name),
                                                args.expected_auth_generation, timings);
  if (!enrolled) co_return enrolled.error();
  co_return enroll_response_to_json(*enrolled);
}

boost::asio::awaitable<Result<OrderedJson>> ziti_verify_identity(AppState& state) {
  const std::uint64_t generation = state.auth_generation.load();
  auto inputs = co_await read_device_call_inputs(state);
  if (!inputs) co_return inputs.error();
  auto status = co_await fetch_identity_status(inputs->provision_api_url, std::move(inputs->access_token),
                                               std::move(inputs->machine_id));
  if (!status) co_return status.error();
  if (status->enrolled && !status->revoked && !status->requires_reenroll && status->identity_id) {
    Status repaired = co_await persist_device_identity_id(state, *status->identity_id, generation);
    if (!repaired) {
      log_warn("corvane_vpn_client::ziti", "device ID repair skipped after status verification",
               {text_field("error", repaired.error().message())});
    }
  }
  co_return identity_status_to_json(*status);
}

}  // namespace corvane::client
