// Finding the client's own usable copy of the tunnel program ziti-edge-tunnel.exe: first in the
// resource folder's "binaries", then beside the client's executable. A copy must pass the
// Windows Unicode path capability contract (helper_contracts/ziti_sidecar_contract.h, shared
// with the helper service). Blocking.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace corvane::client {

// `resource_dir` defaults to the folder of the client's executable. Errors: "No usable
// ziti-edge-tunnel was found; every candidate failed the Windows capability contract: {each
// failure, joined by "; "}" or "Bundled ziti-edge-tunnel not found; repair or reinstall Corvane
// Zuro (ziti-edge-tunnel.exe)". Each skipped candidate logs "skipping Ziti sidecar candidate".
Result<std::filesystem::path> locate_ziti_sidecar(
    std::optional<std::filesystem::path> resource_dir = std::nullopt);

}  // namespace corvane::client
