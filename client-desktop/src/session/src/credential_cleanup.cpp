#include "session/credential_cleanup.h"

#include <functional>
#include <thread>
#include <vector>

#include "app/blocking.h"
#include "app/persisted_state.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "platform/file_system.h"
#include "session/access_token_store.h"
#include "session/sign_in_store.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "corvane_vpn_client::session::cleanup";
constexpr int kAttempts = 3;
constexpr std::string_view kUnreadableCopyPrefix = "primary_login.v1.unreadable-";

std::string join(const std::vector<std::string>& errors) {
  std::string joined;
  for (const std::string& error : errors) {
    if (!joined.empty()) joined += "; ";
    joined += error;
  }
  return joined;
}

// The set-aside copies of an unreadable sign-in record: they may hold refresh tokens, so they
// never outlive a sign-out.
std::vector<std::string> unreadable_record_copies() {
  std::vector<std::string> names;
  auto folder = resolve_app_data_dir();
  if (!folder) return names;
  auto entries = platform::list_directory(*folder);
  if (!entries) return names;
  for (const auto& entry : *entries) {
    if (entry.name.starts_with(kUnreadableCopyPrefix) && entry.type == platform::FileType::regular) {
      names.push_back(entry.name);
    }
  }
  return names;
}

// One attempt: the empty record, then every credential file; the errors in that order.
std::vector<std::string> clear_access_token_files_once() {
  const Status record = write_empty_primary_login_record();
  std::vector<std::string> errors;
  std::vector<std::string> files = {"access_token", std::string(kAccessTokenFileName),
                                    "access_token_expires_at", std::string(kModelSessionFileName),
                                    "expires_at"};
  for (std::string& copy : unreadable_record_copies()) files.push_back(std::move(copy));
  for (const std::string& file : files) {
    if (Status deleted = delete_app_data_file(file); !deleted) errors.push_back(deleted.error().message());
  }
  if (!record) errors.push_back(record.error().message());
  return errors;
}

// Runs `attempt` up to three times, waiting 1 and 2 retry steps between, with the warning.
Status with_retries(const std::function<std::vector<std::string>()>& attempt, std::string_view warning,
                    std::string_view final_prefix, const CleanupTimings& timings) {
  std::string last;
  for (int n = 1; n <= kAttempts; ++n) {
    const std::vector<std::string> errors = attempt();
    if (errors.empty()) return {};
    last = join(errors);
    if (n == kAttempts) break;
    const auto delay = timings.retry_step * n;
    log_warn(kLogTarget, warning,
             {display_field("attempt", n), text_field("delay", fmt::format("{}ms", delay.count())),
              text_field("error", last)});
    std::this_thread::sleep_for(delay);
  }
  return Error(std::string(final_prefix) + last);
}

void empty_slot(const TokenCell& cell, std::string_view recovering) {
  auto slot = cell->lock_recovering();
  if (slot.recovered()) log_error(kLogTarget, recovering);
  *slot = std::nullopt;
}

// The jobs are built outside the coroutines (GCC 12 mishandles lambdas created inside them).
std::function<Status()> credentials_job(std::shared_ptr<AppState> state) {
  return [state] { return clear_credentials_job(*state); };
}

std::function<Status()> metadata_job() {
  return [] { return delete_session_metadata_job(); };
}

}  // namespace

Status clear_credentials_job(AppState& state, const CleanupTimings& timings) {
  auto commit_lock = state.auth_commit_lock.lock_recovering();
  if (commit_lock.recovered())
    log_error(kLogTarget, "recovering poisoned auth commit lock during credential cleanup");
  empty_slot(state.access_token_cell, "recovering poisoned access token lock during cleanup");
  empty_slot(state.llm_token_cell, "recovering poisoned LLM token lock during cleanup");
  return with_retries(clear_access_token_files_once, "access token deletion delayed; retrying",
                      "Cannot durably clear access token files: ", timings);
}

Status delete_session_metadata_job(const CleanupTimings& timings) {
  const auto attempt = [] {
    std::vector<std::string> errors;
    for (std::string_view file : {kDeviceIdFileName, kUserIntentFileName}) {
      if (Status deleted = delete_app_data_file(file); !deleted) errors.push_back(deleted.error().message());
    }
    return errors;
  };
  return with_retries(attempt, "session metadata deletion delayed; retrying",
                      "Cannot durably clear session metadata: ", timings);
}

asio::awaitable<Status> clear_persisted_access_token(std::shared_ptr<AppState> state) {
  auto outcome = co_await start_blocking_with<Status>(credentials_job(state)).wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("Access token cleanup task failed: " + outcome.failure.value_or("cancelled"));
}

asio::awaitable<Status> clear_session_metadata(std::shared_ptr<AppState> state) {
  auto device = co_await state->device_id_gate->acquire();
  if (device.outcome != Gate::Outcome::acquired) co_return Error("Device ID operation gate is unavailable");
  auto intent = co_await state->user_intent_gate->acquire();
  if (intent.outcome != Gate::Outcome::acquired) co_return Error("User intent operation gate is unavailable");
  // The permits travel into the job: the user intent permit is released first, then the Device ID.
  auto outcome =
      co_await start_blocking_with<Status>(metadata_job(), std::move(intent.permit), std::move(device.permit))
          .wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("Session metadata cleanup task failed: " + outcome.failure.value_or("cancelled"));
}

}  // namespace corvane::client
