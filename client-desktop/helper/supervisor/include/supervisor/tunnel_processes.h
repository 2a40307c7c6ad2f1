// Which tunnel program processes are the helper's own, and ending one of them by id.
//
// Ownership rule: a process is the helper's own tunnel process when the full image path the
// system reports for it, with every "/" written as "\", equals the managed executable
// "C:\ProgramData\corvane-vpn\bin\ziti-edge-tunnel.exe" ignoring ASCII case. Nothing else is
// normalised. The image check and the termination use one open process handle, so a recycled
// process id never leads to ending an unrelated program.
//
// Synchronous. The listing walks the whole process table (blocking workers only).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::helper {

// True when the reported image path is the managed tunnel executable.
bool is_managed_tunnel_image(const std::string& image_path);

// A failure of a Windows API call as "<system text> (0x8007XXXX)".
std::string windows_api_error_text(const Error& error);

// The process ids of the helper's own tunnel processes, in snapshot order, or one error text.
Result<std::vector<std::uint32_t>> list_owned_tunnel_processes();

// Ends the helper's own tunnel process `pid`; success also when it is gone or the id now belongs
// to another program. Does not wait for the exit.
Status terminate_owned_tunnel_process(std::uint32_t pid);

// Blocking. False for no pid, a process that does not exist or has exited, or one that runs
// another image; true while it runs the managed image, or when its state or image cannot be read
// (a process id that may still belong to a live tunnel is never given up).
bool is_managed_tunnel_process_alive(std::optional<std::uint32_t> pid);

// The steps of that rule, each asked only when the earlier ones allow it: opening the process
// (error 87: it does not exist), whether it still runs, and its image path.
struct TunnelLivenessProbe {
  std::function<Status()> open;
  std::function<Result<bool>()> running;
  std::function<Result<std::string>()> image;
};
bool judge_tunnel_liveness(const TunnelLivenessProbe& probe);

}  // namespace corvane::helper
