/*
 * Runs one PowerShell script as a child process, bounded in run time and in stderr size, and turns
 * its exit into a Status. The child's stderr goes to a capture file, which supplies the error text
 * when the exit code is not zero. When a run is cut short the child is terminated; if its exit
 * cannot be confirmed, a process-wide window is set during which run_powershell_bounded refuses
 * new launches, so stuck shells do not pile up.
 */
#include "supervisor/powershell_runner.h"

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "supervisor/command_runner.h"

namespace corvane::helper {

using Clock = std::chrono::steady_clock;

namespace {

struct Suppression {
  std::mutex mutex;
  std::optional<Clock::time_point> until;
};

Suppression& suppression() {
  static Suppression instance;
  return instance;
}

std::string_view outcome_text(bool confirmed) {
  return confirmed ? "terminated"
                   : "termination requested; process exit was not confirmed within the bounded grace period";
}

}  // namespace

// A confirmed exit sets no window. Otherwise the window counts from now and replaces an earlier
// one: with 30000 ms, a launch 10000 ms later is refused with about 20000 ms left.
void suppress_powershell_launches(bool confirmed, std::chrono::milliseconds window) {
  if (confirmed) return;
  auto& state = suppression();
  std::lock_guard lock(state.mutex);
  state.until = Clock::now() + window;
}

void clear_powershell_suppression_for_testing() {
  auto& state = suppression();
  std::lock_guard lock(state.mutex);
  state.until.reset();
}

// Doubles each single quote for use inside a single-quoted PowerShell string: it's becomes it''s.
// The surrounding quotes are the caller's to write.
std::string powershell_quote_escape(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    escaped += c;
    if (c == '\'') escaped += '\'';
  }
  return escaped;
}

Status run_powershell_bounded(std::string_view script, const PowerShellLimits& limits) {
  {
    auto& state = suppression();
    std::lock_guard lock(state.mutex);
    const auto now = Clock::now();
    if (state.until && *state.until > now) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state.until - now);
      return Error(
          fmt::format("powershell launch suppressed for {}ms after an unconfirmed prior process termination",
                      left.count()));
    }
    state.until.reset();
  }

  auto capture = create_capture_file_of(std::string(kNetworkCommandCapturePrefix) + ".stderr");
  if (!capture) return capture.error().context("create bounded PowerShell stderr capture");
  auto handle = capture->child_handle();
  if (!handle) return handle.error().context("clone PowerShell stderr capture");

  platform::ProcessOptions options;
  options.program = platform::system32_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  options.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  options.stdin_mode = platform::StdioMode::null;
  options.stdout_mode = platform::StdioMode::null;
  // A file does not fill up and block the child the way an unread pipe would, so nothing has to
  // drain it while the loop waits.
  options.stderr_mode = platform::StdioMode::file;
  options.stderr_file = *handle;
  auto child = platform::spawn_process(options);
  if (!child) return child.error().context("spawn powershell");

  const auto deadline = Clock::now() + limits.run_time;
  std::uint32_t exit_code = 0;
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      const bool confirmed = terminate_and_reap(*child, limits.reap_wait, limits.reap_poll);
      suppress_powershell_launches(confirmed, limits.suppression);
      return Error(
          fmt::format("poll powershell process: {}; {}", status.error().message(), outcome_text(confirmed)));
    }
    // Exit is tested before the deadline, so a script that has finished by the time of this poll
    // is not reported as timed out.
    if (status->has_value()) {
      exit_code = windows_exit_code(**status);
      break;
    }
    if (Clock::now() >= deadline) {
      const bool confirmed = terminate_and_reap(*child, limits.reap_wait, limits.reap_poll);
      suppress_powershell_launches(confirmed, limits.suppression);
      return Error(fmt::format("powershell timed out after {}ms and was {}", limits.run_time.count(),
                               outcome_text(confirmed)));
    }
    auto size = capture->size();
    // A failed size query does not end the run; the size is asked for again at the next poll.
    if (size && *size > limits.stderr_limit) {
      const bool confirmed = terminate_and_reap(*child, limits.reap_wait, limits.reap_poll);
      suppress_powershell_launches(confirmed, limits.suppression);
      return Error(fmt::format("powershell stderr exceeded {} bytes and was {}", limits.stderr_limit,
                               outcome_text(confirmed)));
    }
    std::this_thread::sleep_for(limits.poll);
  }
  // Stderr output alone is no failure: the capture is read only after a non-zero exit, and the
  // exit code is reported when the capture holds nothing but whitespace.
  if (exit_code == 0) return {};
  const std::string text = to_valid_utf8(read_capture_file_bounded(*capture));
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (!trimmed.empty()) return Error(std::string(trimmed));
  return Error("powershell exit " + describe_exit_code(exit_code));
}

}  // namespace corvane::helper
