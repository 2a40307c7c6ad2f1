/*
 * Decides which running processes are the helper's own tunnel program, and probes or ends them.
 * The file name is only a first filter; ownership rests on the full image path. Because a pid can
 * pass to another process after a snapshot, the image is checked again through an open handle
 * before termination. An invalid-parameter error is read as "the process is gone" throughout.
 * Doubt works in favour of the process: it counts as alive when probed, and it is not terminated
 * while its image is unknown.
 */
#include "supervisor/tunnel_processes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/redaction.h"
#include "files/logging.h"
#include "helper_contracts/helper_paths.h"
#include "platform/os_error.h"
#include "platform/process_table.h"

namespace corvane::helper {

namespace fs = std::filesystem;
namespace os_error = platform::os_error;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper::ziti_supervisor";

// Windows paths ignore case and accept both separators, so both sides of a comparison pass through
// here: "C:/Vpn/Zet.exe" becomes "c:\vpn\zet.exe".
std::string comparable_path(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return ascii_lowercase(text);
}

// The image path the system reports for an open process, or the failure (87 when it ended).
Result<std::string> image_of(const platform::ProcessHandle& process) {
  auto entry = platform::query_process(process.pid());
  if (!entry) return std::move(entry).error();
  // The entry was read by id; it describes the opened process only while that still runs.
  auto running = process.is_running();
  if (!running) return std::move(running).error();
  if (!*running) return platform::make_os_error(os_error::kInvalidParameter);
  // Reported as access denied, which leaves_unverified accepts: a listing skips such a process,
  // whereas a termination fails with the error.
  if (entry->image_path.empty()) return platform::make_os_error(os_error::kAccessDenied);
  return entry->image_path;
}

// Windows answers with this code when a pid that no longer exists is opened. image_of returns the
// same code for a process that ended after the open, so callers handle both alike.
bool is_gone(const Error& error) {
  return error.is_os(os_error::kInvalidParameter);
}

// Judges the formatted text, not the code. The hex forms are matched by case and so depend on the
// upper-case digits that windows_api_error_text writes.
bool leaves_unverified(const std::string& failure) {
  const std::string lower = ascii_lowercase(failure);
  return failure.find("0x80070005") != std::string::npos || failure.find("0x8007001F") != std::string::npos ||
         lower.find("access is denied") != std::string::npos ||
         lower.find("a device attached to the system is not functioning") != std::string::npos;
}

}  // namespace

// A direct match needs no disk access. If resolving the managed path fails, the direct comparison
// alone decides.
bool is_managed_tunnel_image(const std::string& image_path) {
  const fs::path managed = managed_tunnel_program_path();
  const std::string reported = comparable_path(image_path);
  if (reported == comparable_path(managed.string())) return true;
  // The system reports resolved paths; the machine root itself may sit behind a link.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(managed, ec);
  return !ec && reported == comparable_path(resolved.string());
}

// Shows a plain Win32 code in its HRESULT form: 5 becomes 0x80070005. A code with upper bits set
// is printed unchanged, and an error without a system code gives just its message.
std::string windows_api_error_text(const Error& error) {
  if (!error.os_code()) return error.message();
  const auto code = static_cast<std::uint32_t>(*error.os_code());
  const std::uint32_t hresult = (code & 0xFFFF0000u) != 0 ? code : (0x80070000u | code);
  return fmt::format("{} (0x{:08X})", platform::os_error_text(*error.os_code()), hresult);
}

// Skips processes that vanished, that run another program of the same name, or whose image may not
// be read. Any other failure ends the whole listing, because a list that silently lacked a
// possible tunnel would look complete.
Result<std::vector<std::uint32_t>> list_owned_tunnel_processes() {
  auto snapshot = platform::snapshot_processes();
  if (!snapshot) return Error("CreateToolhelp32Snapshot: " + windows_api_error_text(snapshot.error()));
  std::vector<std::uint32_t> owned;
  for (const auto& entry : *snapshot) {
    if (!platform::same_image_name(entry.image_name, kManagedTunnelProgramName)) continue;
    std::string failure;
    auto process = platform::ProcessHandle::open(entry.pid);
    if (!process) {
      if (is_gone(process.error())) {
        log_debug(kLogTarget, "ZET process disappeared after ToolHelp snapshot",
                  {display_field("pid", entry.pid)});
        continue;
      }
      failure = fmt::format("OpenProcess({}) for image query: {}", entry.pid,
                            windows_api_error_text(process.error()));
    } else {
      auto image = image_of(*process);
      if (!image) {
        if (is_gone(image.error())) {
          log_debug(kLogTarget, "ZET process disappeared after ToolHelp snapshot",
                    {display_field("pid", entry.pid)});
          continue;
        }
        failure = fmt::format("QueryFullProcessImageNameW({}): {}", entry.pid,
                              windows_api_error_text(image.error()));
      } else if (is_managed_tunnel_image(*image)) {
        owned.push_back(entry.pid);
        continue;
      } else {
        log_info(kLogTarget, "leaving unrelated ziti-edge-tunnel process untouched",
                 {display_field("pid", entry.pid), text_field("image", *image)});
        continue;
      }
    }
    if (leaves_unverified(failure)) {
      log_warn(kLogTarget, "leaving path-unverified ziti-edge-tunnel process untouched",
               {display_field("pid", entry.pid), text_field("error", failure)});
      continue;
    }
    return Error(
        fmt::format("cannot verify ownership of ziti-edge-tunnel.exe pid {}: {}", entry.pid, failure));
  }
  return owned;
}

// A pid that is gone or now belongs to another program counts as success. Check and termination
// use one open handle, and Windows does not give a pid away while a handle to its process is open,
// so the process that was checked is the one that is ended.
Status terminate_owned_tunnel_process(std::uint32_t pid) {
  auto process = platform::ProcessHandle::open(pid);
  if (!process) {
    if (is_gone(process.error())) return {};
    return Error(fmt::format("OpenProcess({}): {}", pid, windows_api_error_text(process.error())));
  }
  auto image = image_of(*process);
  if (!image) {
    if (is_gone(image.error())) return {};
    return Error(fmt::format("QueryFullProcessImageNameW({}) before termination: {}", pid,
                             windows_api_error_text(image.error())));
  }
  if (!is_managed_tunnel_image(*image)) {
    log_warn(kLogTarget, "refusing to terminate PID reused by an unrelated process",
             {display_field("pid", pid), text_field("image", *image)});
    return {};
  }
  auto terminated = process->terminate();
  if (terminated) return {};
  const std::string e1 = windows_api_error_text(terminated.error());
  // The process may have ended by itself just before the call, which also makes it fail. The
  // failure counts only if the process still runs or its state cannot be read.
  auto running = process->is_running();
  if (!running) {
    return Error(fmt::format("TerminateProcess({}): {}; cannot verify exit: {}", pid, e1,
                             windows_api_error_text(running.error())));
  }
  if (*running) return Error(fmt::format("TerminateProcess({}): {}; process remains active", pid, e1));
  return {};
}

// Returns false only on proof: the pid is gone, the process has ended, or its image is another
// program. The running and image callbacks are called only after open has succeeded.
bool judge_tunnel_liveness(const TunnelLivenessProbe& probe) {
  if (auto opened = probe.open(); !opened) return !is_gone(opened.error());
  auto running = probe.running();
  if (!running) return true;
  if (!*running) return false;
  // A failed image read (whatever its error) proves neither that the process ended nor that it
  // runs another program: it may still be the tunnel.
  auto image = probe.image();
  if (!image) return true;
  return is_managed_tunnel_image(*image);
}

bool is_managed_tunnel_process_alive(std::optional<std::uint32_t> pid) {
  if (!pid) return false;
  // Filled by the open callback and dereferenced by the other two, which relies on
  // judge_tunnel_liveness calling open first and stopping when it fails.
  std::optional<platform::ProcessHandle> process;
  return judge_tunnel_liveness({
      .open = [&]() -> Status {
        CORVANE_TRY(auto opened, platform::ProcessHandle::open(*pid));
        process.emplace(std::move(opened));
        return {};
      },
      .running = [&] { return process->is_running(); },
      .image = [&] { return image_of(*process); },
  });
}

}  // namespace corvane::helper
