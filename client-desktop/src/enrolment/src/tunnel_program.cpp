/*
 * Picks the tunnel program to run: it builds an ordered list of at most two paths, passes over
 * those that are not regular files, and returns the first whose inspected capability level reaches
 * the required one. Rejected files are logged and remembered, so that the final error can tell a
 * program that is present but unfit from one that is not there.
 */
#include "enrolment/tunnel_program.h"

#include <string>
#include <vector>

#include "files/logging.h"
#include "helper_client/helper_components.h"
#include "helper_contracts/ziti_sidecar_contract.h"
#include "platform/file_system.h"

namespace corvane::client {

namespace fs = std::filesystem;

Result<fs::path> locate_ziti_sidecar(std::optional<fs::path> resource_dir) {
  const std::string name(kTunnelExeName);
  auto executable = client_executable_path();
  // Without a given folder the client program's own folder takes its place, so the order becomes
  // `binaries/<name>` below it, then `<name>` beside the program.
  if (!resource_dir && executable && executable->has_parent_path()) resource_dir = executable->parent_path();
  std::vector<fs::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / "binaries" / name);
  if (executable && executable->has_parent_path()) candidates.push_back(executable->parent_path() / name);

  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    auto metadata = platform::file_metadata(candidate);
    // Such a path records no failure, so by itself it leads to the "not found" error at the end.
    if (!metadata || metadata->type != platform::FileType::regular) continue;
    auto level = helper::inspect_ziti_sidecar(candidate);
    if (level && *level >= helper::kRequiredSidecarCapability) return candidate;
    std::string failure = level ? "Ziti sidecar lacks required Windows Unicode path capability " +
                                      std::to_string(helper::kRequiredSidecarCapability) + ": " +
                                      candidate.string() + "; repair or upgrade Corvane Zuro"
                                : level.error().message();
    log_warn("corvane_vpn_client::ziti", "skipping Ziti sidecar candidate",
             {text_field("error", failure), text_field("candidate", candidate.string())});
    failures.push_back(std::move(failure));
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    return Error(
        "No usable ziti-edge-tunnel was found; every candidate failed the Windows capability contract: " +
        joined);
  }
  return Error("Bundled ziti-edge-tunnel not found; repair or reinstall Corvane Zuro (" + name + ")");
}

}  // namespace corvane::client
