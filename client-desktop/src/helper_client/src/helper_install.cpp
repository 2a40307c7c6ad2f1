/*
 * Installs, updates, resets and uninstalls the helper by running the shipped binary elevated with
 * a switch. The binary is located first, and a zero exit code is mostly not trusted alone: install
 * and update go on to check the service or its pipe, and uninstall lists processes until the
 * helper is gone. The waiting loops work against a deadline, so slow commands eat into the
 * remaining time. A failed update tries to start the service again and reports how that went.
 */
#include "helper_client/helper_install.h"

#include "base/redaction.h"
#include "base/utf8.h"
#include "files/logging.h"
#include "helper_client/admin_runner.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_ownership.h"
#include "helper_client/helper_requests.h"
#include "helper_client/helper_service_control.h"
#include "helper_client/within.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";

// One elevated run of the shipped helper with `switch_text`; the failure text for a non-zero exit.
asio::awaitable<Status> run_elevated(const std::string& helper, std::string_view switch_text,
                                     std::string label, std::string_view operation) {
  auto run =
      co_await run_admin_command_captured(elevated_powershell_process(helper, switch_text),
                                          helper_client_timings().elevated_run_limit, std::move(label));
  // An error here means that the run gave no exit code; a run that ended badly is reported below
  // with its code and captured output.
  if (!run) co_return std::move(run).error();
  if (run->exit_code != 0) {
    co_return Error(format_elevated_failure(operation, exit_code_status_text(run->exit_code),
                                            run->stdout_bytes, run->stderr_bytes));
  }
  co_return ok_status();
}

// The program path comes from the system tool lookup, not from a bare name.
platform::ProcessOptions tool_process(std::string_view exe_name, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.program = system_tool_program(exe_name);
  options.args = std::move(args);
  return options;
}

// Comma-separated output without a header row, so the first field of a row is an image name, as
// the parser below expects.
platform::ProcessOptions helper_listing_process() {
  return tool_process("tasklist.exe",
                      {"/FI", "IMAGENAME eq " + std::string(kHelperImageName), "/FO", "CSV", "/NH"});
}

// Forced, and including child processes. It goes by image name, so a helper running outside the
// service is ended as well.
platform::ProcessOptions helper_termination_process() {
  return tool_process("taskkill.exe", {"/F", "/IM", std::string(kHelperImageName), "/T"});
}

}  // namespace

// Compares the first field of each line, ignoring case, blanks and quotes. The line
// "Helper.exe","42" with its quotes yields helper.exe, which matches HELPER.EXE. A notice such as
// "INFO: No tasks are running" is one long field and matches nothing. Since the whole field must
// be equal, a longer name that contains the wanted one does not count.
bool csv_lists_image_name(std::string_view listing, std::string_view image_name) {
  const std::string wanted = ascii_lowercase(image_name);
  const std::string text = to_valid_utf8(listing);
  std::size_t start = 0;
  // The last line needs no newline: the search then finds no end and the loop stops after that
  // line. With a closing newline, `start` equals the size and one empty line is looked at.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Windows line ends leave a carriage return after the split, which would spoil the match when
    // a line has a single field.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view field = line.substr(0, line.find(','));
    field = trim_unicode_whitespace(field);
    while (!field.empty() && field.front() == '"') field.remove_prefix(1);
    while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    if (ascii_lowercase(field) == wanted) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Installs, confirms registration, starts the service and then polls the pipe. The consent prompt
// comes after the checks that can fail without it.
asio::awaitable<Status> install_helper_service_elevated(AppState& state) {
  const auto timings = helper_client_timings();
  auto located = co_await discover_bundled_helper_timed();
  if (!located) co_return std::move(located).error();
  // Nobody is asked to consent to an install that cannot work.
  if (Status companions = check_bundled_companions(); !companions) co_return companions;
  auto ran = co_await run_elevated(*located, "--install", "install Windows helper service",
                                   "Windows helper installation");
  if (!ran) co_return ran;
  auto inspected = co_await inspect_helper_service_with_retries();
  if (!inspected) co_return std::move(inspected).error();
  // The installer can report success without a registered service, so this is checked before the
  // start.
  if (!*inspected) {
    co_return Error(
        "Service installation failed -the service was not registered. Try running the app as Administrator.");
  }
  log_info(kLogTarget, "Windows Service installed successfully");
  auto started = co_await start_helper_service_timed();
  if (!started) co_return started;
  const auto deadline = Clock::now() + timings.daemon_wait;
  for (;;) {
    // The deadline is checked once per round, before the pause, so a round begun just in time may
    // finish a pause and a status check later. At this point the failure is also stored as the VPN
    // error.
    if (Clock::now() >= deadline) {
      set_vpn_error_state(state, "Helper daemon failed to start (timeout)");
      co_return Error(
          "Helper daemon failed to start within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.daemon_wait).count()) +
          " seconds");
    }
    co_await sleep_for(timings.daemon_poll_pause);
    // Accepts any process with the helper image whose reply names its own PID; that it belongs to
    // the service is not checked here.
    if (co_await query_helper_status_timed(timings.daemon_status_limit)) co_return ok_status();
  }
}

// Runs the elevated uninstall, then alternates between listing and killing helper processes until
// a listing shows none or the budget ends.
asio::awaitable<Status> uninstall_helper_service() {
  const auto timings = helper_client_timings();
  auto located = co_await discover_bundled_helper_timed();
  if (!located) {
    // Without the shipped binary the uninstall cannot run. That is fine when no service is
    // registered, and an error when one is.
    auto inspected = co_await inspect_helper_service_with_retries();
    if (!inspected) co_return std::move(inspected).error();
    if (*inspected) {
      co_return Error("Cannot safely uninstall Windows helper because its packaged binary is unavailable: " +
                      located.error().message());
    }
    co_return ok_status();
  }
  auto ran = co_await run_elevated(*located, "--uninstall", "uninstall Windows helper service",
                                   "Windows helper uninstall");
  if (!ran) co_return ran;

  const auto deadline = Clock::now() + timings.uninstall_cleanup_budget;
  std::optional<std::string> query_error;
  std::optional<std::string> termination_error;
  for (;;) {
    // Each command gets the smaller of the time left and its own limit: with 8 s left and a limit
    // of 5 s it gets 5 s, with 3 s left it gets 3 s.
    const auto query_limit = std::min(time_left_until(deadline), timings.uninstall_command_limit);
    if (query_limit.count() == 0) break;
    auto listing =
        co_await run_admin_command_captured(helper_listing_process(), query_limit, "query helper process");
    if (!listing) {
      log_warn(kLogTarget, "clean reinstall: " + listing.error().message());
      query_error = listing.error().message();
    } else {
      // Errors are cleared by a later success, so the final text names just problems that were
      // still present at the last try.
      query_error.reset();
      if (!csv_lists_image_name(listing->stdout_bytes, kHelperImageName)) co_return ok_status();
    }
    // Computed afresh, because the listing has used up some of the budget.
    const auto kill_limit = std::min(time_left_until(deadline), timings.uninstall_command_limit);
    if (kill_limit.count() == 0) break;
    // A finished kill is not taken as proof that the process is gone; the next round's listing
    // decides.
    auto killed = co_await run_admin_command_captured(helper_termination_process(), kill_limit,
                                                      "terminate helper process");
    if (!killed) {
      log_warn(kLogTarget, "clean reinstall: " + killed.error().message());
      termination_error = killed.error().message();
    } else {
      termination_error.reset();
    }
    co_await sleep_for(std::min(time_left_until(deadline), timings.uninstall_round_pause));
  }
  // Reached when the time is up with no listing free of the helper. The cause may be a process
  // that stays or commands that failed, hence both optional additions.
  std::string text =
      "Windows helper process is still present after " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(timings.uninstall_cleanup_budget).count()) +
      " seconds of bounded uninstall cleanup";
  if (query_error) text += "; last query error: " + *query_error;
  if (termination_error) text += "; last termination error: " + *termination_error;
  co_return Error(text);
}

asio::awaitable<Status> reset_helper_elevated() {
  auto located = co_await discover_bundled_helper_timed();
  if (!located) co_return Error("helper binary not located: " + located.error().message());
  co_return co_await run_elevated(*located, "--reset", "reset Windows helper service",
                                  "Windows helper reset");
}

namespace {

// The service start after a failed elevated update: "ok" or the start error.
asio::awaitable<std::string> recover_helper_service() {
  // A failed update may leave the service down, so a start is tried. Its result is returned as
  // text for the error message and does not change the outcome of the update.
  auto started = co_await start_helper_service_timed();
  co_return started.ok() ? std::string("ok") : started.error().message();
}

// One look at the updated helper: true when the process answering on the pipe is the service's
// and the installed components match the shipped ones.
asio::awaitable<Result<bool>> updated_helper_accepted(milliseconds status_limit) {
  // Ownership is checked first, so the version is not probed until the right process answers.
  auto owned = co_await query_helper_status_after_change(status_limit);
  if (!owned) co_return std::move(owned).error();
  if (!*owned) co_return false;
  auto outdated = co_await probe_helper_version();
  if (!outdated) co_return std::move(outdated).error();
  // The probe says "outdated", so its answer is turned round: still outdated means not accepted
  // yet, and the caller polls again.
  co_return !*outdated;
}

// Called by the polling loop for each failed look, but not for a plain "not yet".
void log_ownership_wait(const std::string& error) {
  log_warn(kLogTarget, "waiting for updated Windows helper ownership", {text_field("error", error)});
}

}  // namespace

// Uses the same install switch on top of the existing installation. Success needs both the
// service's process on the pipe and matching files, so an old helper that still answers does not
// pass as updated.
asio::awaitable<Status> update_helper_elevated() {
  const auto timings = helper_client_timings();
  auto located = co_await discover_bundled_helper_timed();
  if (!located) co_return std::move(located).error();
  if (Status companions = check_bundled_companions(); !companions) co_return companions;
  auto run = co_await run_admin_command_captured(elevated_powershell_process(*located, "--install"),
                                                 timings.elevated_run_limit, "update Windows helper");
  if (!run) {
    // Tried even though the elevated run itself failed: its error does not tell whether the
    // service was already touched.
    const std::string recovery = co_await recover_helper_service();
    co_return Error("Failed to update Windows helper: " + run.error().message() +
                    "; service recovery=" + recovery);
  }
  if (run->exit_code != 0) {
    const std::string failure = format_elevated_failure(
        "Windows helper update", exit_code_status_text(run->exit_code), run->stdout_bytes, run->stderr_bytes);
    const std::string recovery = co_await recover_helper_service();
    co_return Error(failure + "; service recovery=" + recovery);
  }
  auto started = co_await start_helper_service_timed();
  // No recovery is tried here, as it would be the same start again.
  if (!started) co_return started;

  // The updated helper is accepted once the service's own process answers on the pipe and the
  // installed components match the shipped ones.
  auto outcome = co_await poll_until_ready(
      timings.readiness_budget, updated_helper_accepted,
      "final ownership/version probe exhausted the remaining readiness budget", log_ownership_wait);
  // Otherwise the text adds the last error if the final rounds left one; without it, the helper
  // was merely not accepted in time.
  if (outcome.ready) co_return ok_status();
  const std::optional<std::string>& last_error = outcome.last_error;
  std::string text =
      "Windows helper updated but IPC did not become ready within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings.readiness_budget).count()) +
      " seconds";
  if (last_error) text += "; last SCM ownership error: " + *last_error;
  co_return Error(text);
}

}  // namespace corvane::client
