#include "enrolment/device_enrolment.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/blocking.h"
#include "app/persisted_state.h"
#include "base/utf8.h"
#include "enrolment/identity_files.h"
#include "enrolment/tunnel_program.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/private_file.h"
#include "platform/file_system.h"
#include "provisioning/current_access_token.h"
#include "provisioning/provisioning_helpers.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

// Deletes the plaintext identity when the procedure ends, unless disarmed.
struct PlaintextIdentityGuard {
  fs::path path;
  bool armed = true;
  ~PlaintextIdentityGuard() {
    if (armed) (void)platform::remove_file(path);
  }
};

// The token file's guard, shared between the preparation job and the procedure: whichever ends
// last deletes the file, so a job that outlives a dropped procedure leaves no token behind. A late
// job deletes the file only while it still holds its own token: a newer enrolment may already
// have written the next one at the same path.
class SharedOttJwt {
 public:
  // In the job: hands the guard to the procedure unless the procedure has already ended.
  void adopt(OttJwtGuard guard, std::string_view token) {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      guard_.emplace(std::move(guard));
      return;
    }
    auto path = guard.release();
    if (!path) return;
    auto content = platform::read_file_bounded(*path, token.size() + 1);
    if (content && *content == token) (void)platform::remove_file(*path);
  }
  // When the procedure ends, whatever the outcome.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    guard_.reset();
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::optional<OttJwtGuard> guard_;
};

struct EndOnExit {
  std::shared_ptr<SharedOttJwt> token;
  ~EndOnExit() { token->end(); }
};

Status persist_enrolled_identity(const fs::path& data_dir, const fs::path& plaintext) {
  CORVANE_TRY(std::string identity, read_enrolled_identity(plaintext));
  CORVANE_TRY(std::string blob, dpapi_protect(identity));
  if (auto written = write_private_file(data_dir / kProtectedIdentityName, blob); !written) {
    return Error("write protected identity: " + written.error().message());
  }
  if (auto removed = platform::remove_file(plaintext); !removed && !removed.error().is_os(2)) {
    return Error("remove plaintext enrollment identity after DPAPI persistence: " +
                 removed.error().message());
  }
  CORVANE_TRY(fs::path runtime, runtime_identity_path());
  (void)platform::remove_file(runtime);
  return {};
}

}  // namespace

std::string condense_enroll_output(std::string_view stderr_bytes) {
  const std::string text = to_valid_utf8(stderr_bytes);
  std::string condensed;
  std::size_t at = 0;
  bool pending_space = false;
  while (at < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, at, code_point);
    if (is_unicode_whitespace(code_point)) {
      pending_space = !condensed.empty();
    } else {
      if (pending_space) condensed += ' ';
      pending_space = false;
      condensed.append(text, at, length);
    }
    at += length;
  }
  return truncate_chars(condensed, kEnrollDetailChars);
}

asio::awaitable<Result<ZitiEnrollServerResponse>> enroll_device(AppState& state, EnrolmentRequest request,
                                                                EnrolmentTimings timings) {
  // The tunnel program first: an unusable one must not spend a server-side enrolment.
  auto locate_call = start_blocking_with<Result<fs::path>>(
      [resource_dir = request.resource_dir] { return locate_ziti_sidecar(resource_dir); });
  auto located = co_await locate_call.wait();
  if (!located.value) {
    co_return Error("prepare local enrollment task failed: " + located.failure.value_or("cancelled"));
  }
  if (!*located.value) co_return located.value->error();
  const fs::path program = **located.value;

  const std::string url = provisioning_url(request.provision_api_url, "/api/v1/ziti/enroll");
  auto client = provisioning_client();
  if (!client) co_return client.error();
  auto body = build_enroll_request(request.device_name, request.machine_id, request.platform);
  auto response = co_await request_ziti_enrollment(url, request.access_token, **client, std::move(body));
  if (!response) co_return response.error();

  auto data_dir = resolve_app_data_dir();
  if (!data_dir) co_return data_dir.error();
  const fs::path identity_path = *data_dir / kPlaintextIdentityName;
  const fs::path ott_path = identity_path.parent_path() / kOttJwtName;

  auto ott_token = std::make_shared<SharedOttJwt>();
  EndOnExit ott_guard{ott_token};
  auto prepare_call = start_blocking_with<Status>(
      [identity_path, ott_path, ott_token, token = response->ott_jwt]() -> Status {
        if (auto created = platform::create_dir_all(identity_path.parent_path()); !created) {
          return Error("create enrollment identity dir: " + created.error().message());
        }
        CORVANE_TRY(OttJwtGuard guard, write_ott_jwt(ott_path, token));
        ott_token->adopt(std::move(guard), token);
        return {};
      });
  auto prepared = co_await prepare_call.wait();
  if (!prepared.value) {
    co_return Error("prepare local enrollment task failed: " + prepared.failure.value_or("cancelled"));
  }
  if (!*prepared.value) co_return prepared.value->error();
  PlaintextIdentityGuard identity_guard{identity_path};

  auto run = co_await run_captured_command(build_enroll_command(program, ott_path, identity_path),
                                           timings.tunnel_timeout, kEnrollCaptureLimit, timings.runner);
  if (!run) co_return Error("ziti-edge-tunnel enroll failed to run: " + run.error().message());
  if (run->status != 0) {
    co_return Error("ziti enroll failed (sidecar): " + condense_enroll_output(run->stderr_bytes) +
                    (run->truncated ? " [output truncated]" : ""));
  }

  auto gate = state.identity_store_gate;
  auto acquired = co_await gate->acquire();
  if (acquired.outcome != Gate::Outcome::acquired)
    co_return Error("Identity store operation gate is unavailable");
  if (state.auth_generation.load() != request.expected_auth_generation) co_return Error("AUTH_EXPIRED");
  if (state.connect_attempt_id.load() != request.attempt_id)
    co_return Error(std::string(kAttemptCancelledText));
  auto persist_call = start_blocking_with<Status>(
      [data_dir = *data_dir, identity_path] { return persist_enrolled_identity(data_dir, identity_path); },
      std::move(acquired.permit));
  auto persisted = co_await persist_call.wait();
  if (!persisted.value) {
    co_return Error("persist local enrollment task failed: " + persisted.failure.value_or("cancelled"));
  }
  if (!*persisted.value) co_return persisted.value->error();
  identity_guard.armed = false;
  co_return std::move(*response);
}

asio::awaitable<Result<ZitiEnrollServerResponse>> enroll_ziti_identity(AppState& state,
                                                                       std::optional<fs::path> resource_dir,
                                                                       std::string device_name,
                                                                       std::uint64_t expected_auth_generation,
                                                                       EnrolmentTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t attempt = state.connect_attempt_id.load();
  auto lock_gate = state.tunnel_operation_lock;
  auto lock = co_await lock_gate->acquire();
  if (lock.outcome != Gate::Outcome::acquired) co_return Error("VPN operation lock is unavailable");
  if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_EXPIRED");
  if (state.connect_attempt_id.load() != attempt) co_return Error(std::string(kAttemptCancelledText));

  auto inputs = co_await read_device_call_inputs(state);
  if (!inputs) co_return inputs.error();

  EnrolmentRequest request;
  request.resource_dir = std::move(resource_dir);
  request.provision_api_url = std::move(inputs->provision_api_url);
  request.access_token = std::move(inputs->access_token);
  request.device_name = device_name;
  request.machine_id = std::move(inputs->machine_id);
  request.expected_auth_generation = expected_auth_generation;
  request.attempt_id = attempt;

  // The phase: the first branch to finish decides; the others are cancelled.
  auto executor = co_await asio::this_coro::executor;
  std::optional<Result<ZitiEnrollServerResponse>> result;
  auto settle = [&](Result<ZitiEnrollServerResponse> value) {
    if (!result) result.emplace(std::move(value));
  };
  auto work = [&]() -> asio::awaitable<void> { settle(co_await enroll_device(state, request, timings)); };
  auto watch = [&]() -> asio::awaitable<void> {
    for (;;) {
      asio::steady_timer tick(executor, timings.attempt_check);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      if (state.connect_attempt_id.load() != attempt) {
        settle(Error(std::string(kAttemptCancelledText)));
        co_return;
      }
    }
  };
  auto budget = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(executor, timings.phase_budget);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      settle(Error(std::string(kEnrollmentPhaseLabel) + " timed out after " +
                   std::to_string(timings.phase_budget.count()) + "ms"));
    }
  };
  co_await (work() || watch() || budget());
  if (!result) co_return Error(std::string(kEnrollmentPhaseLabel) + " was interrupted");
  if (!*result) co_return std::move(*result);

  Status stored =
      co_await persist_device_identity_id(state, (*result)->identity_id, expected_auth_generation);
  if (!stored) {
    log_warn(kTarget, "device ID persistence delayed after enrollment",
             {text_field("error", stored.error().message())});
  }
  co_return std::move(*result);
}

}  // namespace corvane::client
