/*
 * Answers whether a helper is present on this machine and ends a helper process by id. Presence
 * starts from the service state; a search for a standalone helper follows only when the service is
 * stopped or absent, and tries the control pipe, then the pid marker file, then a process
 * snapshot. A process counts as a helper by its image name, and termination repeats that check
 * before it acts. Terminations share one process-wide gate, and time limits for waits come from
 * helper_client_timings.
 */
#include "helper_client/helper_ownership.h"

#include <cstdio>

#include "app/blocking.h"
#include "app/timed_read.h"
#include "base/utf8.h"
#include "control_pipe/protocol.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_replies.h"
#include "helper_client/helper_service_control.h"
#include "helper_client/within.h"
#include "helper_contracts/helper_paths.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"
#include "platform/process_table.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The largest 32-bit id has ten digits, so this leaves room for whitespace around the number while
// keeping the read small.
constexpr std::uint64_t kMarkerMaxBytes = 32;

// Both separators are accepted: "C:\a/b.exe" gives "b.exe". A path without a separator comes back
// whole, and one that ends in a separator gives an empty name.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string_view helper_install_state_name(HelperInstallState state) {
  switch (state) {
    case HelperInstallState::Installed:
      return "Installed";
    case HelperInstallState::Running:
      return "Running";
    case HelperInstallState::DevRunning:
      return "DevRunning";
    case HelperInstallState::NotInstalled:
      return "NotInstalled";
  }
  // Reached only when the value is none of the enumerators, for instance after a cast from an
  // integer.
  return "NotInstalled";
}

// All three tests must hold. The byte length is compared separately, so a longer or shorter name
// is rejected whatever same_image_name would say about it.
bool is_helper_image_name(std::string_view image_file_name) {
  return is_valid_utf8(image_file_name) && image_file_name.size() == kHelperImageName.size() &&
         platform::same_image_name(image_file_name, kHelperImageName);
}

// A failed query gives false, so this answer does not tell a foreign process from one that is gone
// or cannot be inspected.
bool is_helper_process(std::uint32_t pid) {
  if (pid == 0) return false;
  auto entry = platform::query_process(pid);
  return entry && is_helper_image_name(file_name_of(entry->image_name));
}

std::string system_error_with_hresult(const Error& error) {
  if (!error.os_code()) return error.message();
  const int code = *error.os_code();
  // Plain Win32 codes are wrapped into the HRESULT form: 5 becomes 0x80070005. Zero, negative
  // codes and codes above 0xFFFF keep their bits, so a value that already is an HRESULT is not
  // wrapped twice.
  const std::uint32_t hresult = code <= 0 || code > 0xFFFF ? static_cast<std::uint32_t>(code)
                                                           : (0x80070000u | static_cast<std::uint32_t>(code));
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", hresult);
  return platform::os_error_text(code) + " (" + hex + ")";
}

std::filesystem::path helper_pid_file_path() {
  return helper::helper_data_dir() / std::string(helper::kPidMarkerName);
}

// Each failure gives nullopt, so callers cannot tell a missing marker from a malformed one. The id
// is only what the file says; whether a helper runs under it is for the caller to check.
std::optional<std::uint32_t> read_helper_pid_file() {
  const auto path = helper_pid_file_path();
  auto metadata = platform::file_metadata(path);
  if (!metadata || metadata->type != platform::FileType::regular) return std::nullopt;
  if (metadata->size < 1 || metadata->size > kMarkerMaxBytes) return std::nullopt;
  // The read is bounded as well as the size check above, because the file can grow between the two
  // calls.
  auto text = platform::read_file_bounded(path, kMarkerMaxBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string_view digits = trim_unicode_whitespace(*text);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit accumulator cannot wrap however many digits follow.
    // "4294967295" passes, while "4294967296" is refused at its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The first positive sign ends the search. A silent pipe or a useless marker is merely no evidence
// and leads to the next step; only a failed snapshot is an error, since without it absence cannot
// be claimed.
Result<bool> probe_helper_ownership() {
  if (platform::probe_pipe(helper::kControlPipeName)) return true;
  if (auto pid = read_helper_pid_file()) {
    auto entry = platform::query_process(*pid);
    // A marker can outlive its process and Windows can reuse the id, so the image name must match
    // before the marker counts.
    if (entry && is_helper_image_name(entry->image_name)) return true;
  }
  auto snapshot = platform::snapshot_processes();
  if (!snapshot)
    return Error("CreateToolhelp32Snapshot for helper ownership: " +
                 system_error_with_hresult(snapshot.error()));
  for (const auto& entry : *snapshot) {
    if (is_helper_image_name(entry.image_name)) return true;
  }
  return false;
}

// The probe makes synchronous system calls, so it is handed to timed_gated_read, with one limit
// for waiting at the gate and another for the read itself.
asio::awaitable<Result<bool>> read_standalone_helper_ownership() {
  const auto timings = helper_client_timings();
  co_return co_await timed_gated_read<bool>(
      read_gate("Windows standalone helper ownership"), "Windows standalone helper ownership",
      timings.standalone_gate_wait, timings.standalone_read_timeout, [] { return probe_helper_ownership(); });
}

namespace {

// The service state is optional, and empty means there is no service. A running service settles
// the answer, and so does any state other than stopped. A stopped or absent service leads to the
// standalone search, so a standalone helper beside a stopped service gives DevRunning, not
// Installed.
asio::awaitable<Result<HelperInstallState>> probe_presence() {
  auto inspected = co_await inspect_helper_service_with_retries();
  if (!inspected) co_return std::move(inspected).error();
  const auto& state = *inspected;
  if (state == HelperServiceState::running) co_return HelperInstallState::Running;
  if (state && *state != HelperServiceState::stopped) co_return HelperInstallState::Installed;
  auto standalone = co_await read_standalone_helper_ownership();
  if (!standalone) co_return std::move(standalone).error();
  if (*standalone) co_return HelperInstallState::DevRunning;
  co_return state ? HelperInstallState::Installed : HelperInstallState::NotInstalled;
}

}  // namespace

// One deadline covers the service retries and the standalone read together, on top of their own
// limits. An empty outcome means this deadline passed first.
asio::awaitable<Result<HelperInstallState>> probe_helper_ownership_timed() {
  const auto deadline = helper_client_timings().presence_probe_deadline;
  auto outcome = co_await within(deadline, probe_presence());
  if (!outcome) {
    co_return Error("Windows helper ownership probe exceeded its " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                    " second total deadline");
  }
  co_return std::move(*outcome);
}

// The handle is opened before the image is queried, and nothing is terminated until the name has
// matched. Success means the exit was observed, not merely that termination was requested.
Status terminate_helper_process(std::uint32_t pid) {
  const auto wait = helper_client_timings().termination_exit_wait;
  const std::string id = std::to_string(pid);
  auto handle = platform::ProcessHandle::open(pid);
  if (!handle) return Error("open helper PID " + id + ": " + system_error_with_hresult(handle.error()));
  const std::string query_prefix = "query helper PID " + id + " image: ";
  auto entry = platform::query_process(pid);
  if (!entry) return Error(query_prefix + system_error_with_hresult(entry.error()));
  // The handle pins the process that was opened: while it still runs after the query, the query
  // described that very process (its id cannot have been reused meanwhile).
  auto running = handle->is_running();
  if (!running) return Error(query_prefix + system_error_with_hresult(running.error()));
  // A process that has already exited is reported as an error here, not as success. The OS error
  // is made by hand because is_running itself succeeded.
  if (!*running) return Error(query_prefix + system_error_with_hresult(platform::make_os_error(87)));
  if (!is_helper_image_name(file_name_of(entry->image_name))) {
    return Error("refusing to terminate PID " + id + ": process image is not Corvane VPN Helper");
  }
  if (auto terminated = handle->terminate(); !terminated) {
    return Error("terminate helper PID " + id + ": " + system_error_with_hresult(terminated.error()));
  }
  auto exited = handle->wait_for_exit(wait);
  if (!exited || !*exited) {
    char status[16];
    // Status 00000102 means the wait ran out with the process still alive, ffffffff that the wait
    // itself failed. Both share one message, so this code is the only way to tell them apart.
    std::snprintf(status, sizeof(status), "%08x", exited ? 0x102u : 0xFFFFFFFFu);
    return Error("helper PID " + id + " did not exit within " + std::to_string(wait.count()) +
                 "ms (wait status 0x" + status + ")");
  }
  return {};
}

// A function-local static is initialised once even under concurrent first calls, so all callers
// get the same gate.
std::shared_ptr<Gate> helper_termination_gate() {
  static const std::shared_ptr<Gate> gate = Gate::create();
  return gate;
}

asio::awaitable<Status> terminate_helper_gated(std::uint32_t pid) {
  const auto timings = helper_client_timings();
  Status result;
  auto acquired =
      co_await helper_termination_gate()->acquire_until(Clock::now() + timings.termination_gate_wait);
  if (acquired.outcome == Gate::Outcome::timed_out) {
    result = Error("Windows helper termination is still busy from an earlier request");
  } else if (acquired.outcome == Gate::Outcome::closed) {
    result = Error("Windows helper termination gate is unavailable");
  } else {
    // The permit goes with the blocking work instead of staying in this coroutine. Giving up the
    // wait below therefore does not release the gate by itself, and a later request can be told
    // that termination is still busy.
    auto call = start_blocking_with<Status>([pid] { return terminate_helper_process(pid); },
                                            std::move(acquired.permit));
    // The outcome has three cases: a value is the result of the termination, a failure means the
    // task itself broke, and neither means the wait timed out while the work may still finish.
    auto outcome = co_await call.wait(Clock::now() + timings.termination_timeout);
    if (outcome.value) {
      result = std::move(*outcome.value);
    } else if (outcome.failure) {
      result = Error("Windows helper termination task failed: " + *outcome.failure);
    } else {
      result = Error("Windows helper termination timed out after " +
                     std::to_string(timings.termination_timeout.count()) + "ms; completion is uncertain");
    }
  }
  // The pause follows every outcome, including a gate that was never acquired.
  co_await sleep_for(timings.termination_pause);
  co_return result;
}

// Whether the process is alive decides, not the termination error: once it is gone the result is
// empty even if an error was recorded. A blank error text is left out of the message.
std::optional<std::string> format_helper_termination_error(
    std::uint32_t pid, bool still_alive, const std::optional<std::string>& termination_error) {
  if (!still_alive) return std::nullopt;
  std::string text = "Helper process " + std::to_string(pid) + " is still alive after forced termination";
  if (termination_error && !trim_unicode_whitespace(*termination_error).empty()) {
    text += "; termination error: " + sanitize_helper_text(*termination_error, 2048);
  }
  return text;
}

}  // namespace corvane::client
