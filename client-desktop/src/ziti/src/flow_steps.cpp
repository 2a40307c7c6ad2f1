/*
 * Packs blocking work into closures that own their arguments, and runs the legacy identity
 * migration under the identity-store gate. The connect attempt number decides whether the
 * migration may go ahead, and the helper check can be replaced through a seam.
 */
#include "flow_steps.h"

#include "app/persisted_state.h"
#include "enrolment/identity_files.h"
#include "enrolment/tunnel_program.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_components.h"

namespace corvane::client::flow_steps {

std::function<Result<std::filesystem::path>()> locate_job(std::optional<std::filesystem::path> resource_dir) {
  // The directory is moved into the closure, so the job doesn't depend on the caller's variables
  // when it runs on another thread.
  return [dir = std::move(resource_dir)] { return locate_ziti_sidecar(dir); };
}

std::function<Result<std::string>()> components_job(
    std::filesystem::path tunnel_program,
    std::function<Result<std::string>(const std::filesystem::path&)> check) {
  // An empty `check` selects the real component check, while a caller can pass its own.
  if (!check) check = ensure_helper_components_current;
  return [program = std::move(tunnel_program), check = std::move(check)] { return check(program); };
}

namespace {

std::function<Status()> migration_job(std::string protected_bytes) {
  return [bytes = std::move(protected_bytes)] {
    return migrate_plaintext_identity(std::optional<std::string>(bytes));
  };
}

}  // namespace

boost::asio::awaitable<Status> migrate_legacy_identity(AppState& state, std::uint64_t attempt,
                                                       std::string protected_bytes) {
  if (state.connect_attempt_id.load() != attempt) co_return Error(std::string(kAttemptCancelledText));
  auto gate = state.identity_store_gate;
  auto acquired = co_await gate->acquire();
  if (acquired.outcome != Gate::Outcome::acquired)
    co_return Error("Identity store operation gate is unavailable");
  // Checked again because waiting for the gate can take long enough for a disconnect or a newer
  // connect to replace this attempt.
  if (state.connect_attempt_id.load() != attempt) co_return Error(std::string(kAttemptCancelledText));
  std::function<Status()> job = migration_job(std::move(protected_bytes));
  // The permit travels with the job instead of staying in this coroutine, so the gate isn't given
  // back merely because this frame ends.
  auto call = start_blocking_with<Status>(std::move(job), std::move(acquired.permit));
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("Identity store operation task failed: " + outcome.failure.value_or("job did not finish"));
}

boost::asio::awaitable<Status> helper_running(AppState& state, const ConnectFlowSeams& seams) {
  if (seams.ensure_helper_running) co_return co_await seams.ensure_helper_running(state);
  co_return co_await ensure_helper_running(state);
}

}  // namespace corvane::client::flow_steps
