// The sandbox's simulated machine: the fake system tools in System32 (the elevated install runs as
// after consent; NRPT cmdlets act on the registry), a machine GUID, VA-vozez installed for the
// user, and the fake tunnel program, scripted with the catalogue's hosts and a DNS answer in the
// tunnel's range for each, beside the client and where the helper installs it. The Linux
// sandbox's services prepare it themselves; under wine a Windows program of its own does
// (corvane_sandbox_machine), so that the tools, the registry and the tunnel are the prefix's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane::testkit {

// A host of an application's addresses that lies in the managed domain, with its own address in
// the tunnel's range, which the tunnel's DNS answers for it.
struct ManagedHost {
  std::string app_id;
  std::string host;
  std::string address;
};

std::vector<ManagedHost> managed_hosts(const nlohmann::json& catalogue, const std::string& domain);

struct SandboxMachineOptions {
  std::filesystem::path app_dir;
  std::optional<std::string> tunnel_dns;
  // A stand-in of the VA-vozez desktop application, installed for the user when given.
  std::optional<std::filesystem::path> va_vozez;
};

// Prepares the machine of CORVANE_MACHINE_ROOT.
Status prepare_sandbox_machine(const SandboxMachineOptions& options, const std::vector<ManagedHost>& hosts);

}  // namespace corvane::testkit
