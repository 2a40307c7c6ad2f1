/*
 * Clears the stored sign-in data by overwriting the primary login record with an empty one and
 * deleting the token, expiry and model session files. Each attempt works through the whole list
 * and collects its errors instead of stopping at the first. If there are any, the whole attempt is
 * repeated after a pause, and the errors of the last attempt make up the final message.
 */
#include "session/credential_cleanup.h"

#include <functional>
#include <thread>
#include <vector>

#include "files/app_data_dir.h"
#include "files/logging.h"
#include "platform/file_system.h"
#include "session/access_token_store.h"
#include "session/sign_in_store.h"

namespace corvane::client {
namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_client::session::cleanup";
constexpr int kAttempts = 3;
// Must match the start of the backup names that recover_unreadable_record builds, or those copies
// would be left behind.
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
  // A folder that cannot be resolved or listed yields no names and no error of its own.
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
  // The status is kept aside so that a failed write does not stop the deletions below; its error
  // is appended last.
  const Status record = write_empty_primary_login_record();
  std::vector<std::string> errors;
  std::vector<std::string> files = {"access_token", std::string(kAccessTokenFileName),
                                    "access_token_expires_at", std::string(kModelSessionFileName),
                                    "expires_at"};
  // The copies are listed afresh on each attempt, so a retry looks only for those still present.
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
    // An empty error list is the only sign of success, so an attempt must report each failure as a
    // text.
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

}  // namespace

// Blocks the calling thread during the pauses: with a retry step of 200 ms, a run that fails three
// times sleeps 200 + 400 = 600 ms in total.
Status clear_access_token_files(const CleanupTimings& timings) {
  return with_retries(clear_access_token_files_once, "access token deletion delayed; retrying",
                      "Cannot durably clear access token files: ", timings);
}

}  // namespace corvane::client
