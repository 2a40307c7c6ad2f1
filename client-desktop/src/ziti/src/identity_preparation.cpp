/*
 * Makes sure a usable Ziti identity exists before a connect, by keeping, migrating, resetting or
 * enrolling one. The local identity is read first; if it is present, the provisioning service is
 * asked whether it is still accepted. A missing, corrupt or rejected identity leads to enrolment,
 * with a reset beforehand in the last two cases. The sign-in generation read at the start goes
 * into each later write of the device ID and into the enrolment request.
 */
#include "ziti/identity_preparation.h"

#include <variant>

#include "app/persisted_state.h"
#include "enrolment/identity_files.h"
#include "files/logging.h"
#include "helper_client/device_identity.h"
#include "provisioning/current_access_token.h"
#include "provisioning/provisioning_routes.h"
#include "provisioning/session_metadata.h"
#include "ziti/identity_reset.h"

#include "flow_steps.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

}  // namespace

// Classifies by message text, so rewording these errors where they are produced would turn a
// recoverable corrupt identity into a failed connect.
bool is_unusable_identity_error(std::string_view error) {
  return error.starts_with("DPAPI unprotect failed") || error.starts_with("enrolled identity ") ||
         error == "read identity: private file is empty" ||
         error.starts_with("read identity: private file exceeds ") ||
         error.starts_with("validate legacy identity: enrolled identity ");
}

bool is_verify_unauthorized(std::string_view error) {
  // The space after the code is part of the match, so the number must end there.
  return error.starts_with("verify failed: 401 ");
}

bool is_verify_forbidden(std::string_view error) {
  return error.starts_with("verify failed: 403 ");
}

asio::awaitable<Status> prepare_identity_for_connect(AppState& state, std::uint64_t attempt,
                                                     std::optional<std::filesystem::path> resource_dir,
                                                     EnrolmentTimings timings) {
  // Read before the first wait, so that work done for this sign-in can be told apart from a later
  // one.
  const std::uint64_t generation = state.auth_generation.load(std::memory_order_acquire);
  auto inputs = co_await read_device_call_inputs(state);
  if (!inputs) co_return inputs.error();
  const std::string name = device_name();

  bool enrol = false;
  auto local = co_await read_local_ziti_identity_timed();
  if (!local) {
    const std::string error = local.error().message();
    // Other read failures say nothing about the content, so they end the connect instead of wiping
    // an identity that may be intact.
    if (!is_unusable_identity_error(error)) co_return local.error();
    log_warn(kTarget, "local Ziti identity is corrupt; resetting before re-enroll",
             {text_field("error", error)});
    // Enrolment must not start until the old identity is confirmed gone; a failed reset ends the
    // connect here.
    Status reset = co_await run_identity_store_operation(state);
    if (!reset) co_return reset;
    enrol = true;
  } else if (std::holds_alternative<IdentityAbsent>(*local)) {
    enrol = true;
  } else {
    if (auto* legacy = std::get_if<IdentityLegacyPlaintext>(&*local)) {
      std::string bytes = legacy->protected_bytes;
      Status migrated = co_await flow_steps::migrate_legacy_identity(state, attempt, std::move(bytes));
      if (!migrated) co_return migrated;
    }
    auto status =
        co_await fetch_identity_status(inputs->provision_api_url, inputs->access_token, inputs->machine_id);
    if (!status) {
      const std::string error = status.error().message();
      log_warn(kTarget, "Ziti identity verification failed before connect", {text_field("error", error)});
      if (is_verify_unauthorized(error)) co_return Error("AUTH_EXPIRED");
      if (is_verify_forbidden(error)) co_return status.error();
      // Apart from 401 and 403, a failed verification doesn't block the connect: the local
      // identity is used as it is, for instance while the service can't be reached.
      co_return Status{};
    }
    if (status->revoked) {
      // The revocation is also written to the VPN state, so it can be seen there as well as in the
      // returned error.
      set_vpn_error_state(state, kRevokedAccessText);
      co_return Error(std::string(kRevokedAccessText));
    }
    if (status->requires_reenroll) {
      log_info(kTarget, "Ziti identity requires re-enroll; resetting local identity");
      Status reset = co_await run_identity_store_operation(state);
      if (!reset) co_return reset;
      enrol = true;
    } else {
      if (status->identity_id) {
        Status repaired = co_await persist_device_identity_id(state, *status->identity_id, generation);
        // The identity itself was accepted, so failing to save its ID is logged and doesn't stop
        // the connect.
        if (!repaired) {
          log_warn(kTarget, "device ID repair skipped after identity verification",
                   {text_field("error", repaired.error().message())});
        }
      }
      co_return Status{};
    }
  }
  if (!enrol) co_return Status{};

  EnrolmentRequest request;
  request.resource_dir = std::move(resource_dir);
  request.provision_api_url = inputs->provision_api_url;
  request.access_token = inputs->access_token;
  request.device_name = name;
  request.machine_id = inputs->machine_id;
  request.expected_auth_generation = generation;
  request.attempt_id = attempt;
  auto enrolled = co_await enroll_device(state, std::move(request), timings);
  if (!enrolled) co_return enrolled.error();
  Status stored = co_await persist_device_identity_id(state, enrolled->identity_id, generation);
  // The device is enrolled by now, so a failed save of the ID is a warning and the connect
  // continues.
  if (!stored) {
    log_warn(kTarget, "device ID persistence delayed after enrollment",
             {text_field("error", stored.error().message())});
  }
  co_return Status{};
}

}  // namespace corvane::client
