/*
 * Turns the application catalogue into a list of managed hosts and writes a simulated machine that
 * agrees with that list. The caller passes the result of managed_hosts to prepare_sandbox_machine,
 * which builds one tunnel script from it and places that script in two folders. The script's
 * status event and its DNS answers come from the same entries, so a host the tunnel announces is
 * also one it can resolve. Preparation runs step by step and returns the first error, leaving what
 * earlier steps wrote in place.
 */
#include "sandbox_machine.h"

#include <algorithm>
#include <system_error>

#include "helper_contracts/helper_paths.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/version_resource.h"
#include "testkit/fake_system_tools.h"
#include "testkit/fake_tunnel.h"

namespace corvane::testkit {

using nlohmann::json;

// Each host of an application's addresses (the catalogue, a shared contract) that lies in the
// managed domain gets its own address in the tunnel's range.
namespace {

void collect_url_host(const json& value, const std::string& domain, std::vector<std::string>& hosts) {
  if (!value.is_string()) return;
  const std::string url = value.get<std::string>();
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return;
  const auto host_start = scheme_end + 3;
  const auto host_end = url.find_first_of(":/?#", host_start);
  const std::string host =
      url.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  // The dot before the domain keeps out names that merely end in the same letters, such as
  // "notzt.corvane.example". The bare domain doesn't match either. The comparison is
  // case-sensitive.
  if (host.size() > domain.size() + 1 && host.ends_with("." + domain) &&
      std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
    hosts.push_back(host);
  }
}

}  // namespace

std::vector<ManagedHost> managed_hosts(const json& catalogue, const std::string& domain) {
  std::vector<ManagedHost> out;
  int next = 11;
  for (const auto& app : catalogue) {
    // A fresh list for each application, so duplicates are dropped only within one application.
    std::vector<std::string> hosts;
    collect_url_host(app.value("launch_url", json()), domain, hosts);
    const json actions = app.value("platform_actions", json());
    if (actions.is_object()) {
      for (const char* platform : {"windows", "web"}) {
        const json action = actions.value(platform, json());
        if (!action.is_object()) continue;
        collect_url_host(action.value("target", json()), domain, hosts);
        collect_url_host(action.value("fallback_url", json()), domain, hosts);
      }
    }
    for (const auto& host : hosts) {
      out.push_back({app.at("id").get<std::string>(), host, "100.64.10." + std::to_string(next++)});
    }
  }
  return out;
}

namespace {

FakeTunnelScript tunnel_script(const SandboxMachineOptions& options, const std::vector<ManagedHost>& hosts) {
  FakeTunnelScript script;
  json services = json::array();
  for (const auto& managed : hosts) {
    // Each host becomes a service of its own, so an application with two hosts appears twice under
    // the same name.
    services.push_back({{"Name", managed.app_id},
                        {"Addresses", json::array({{{"IsHost", true}, {"HostName", managed.host}}})}});
    script.dns_answers[managed.host] = managed.address;
  }
  script.event_status =
      json{{"Op", "status"},
           {"Status",
            {{"Identities", json::array({{{"Active", true}, {"Loaded", true}, {"Services", services}}})}}}}
          .dump();
  script.stdout_lines = {"tunnel started", "router connected"};
  script.dns_listen = options.tunnel_dns;
  return script;
}

// The fake tunnel program at `folder` with the sandbox's script.
Status place_tunnel(const std::filesystem::path& folder, const FakeTunnelScript& script) {
  CORVANE_TRY_STATUS(platform::create_dir_all(folder));
  CORVANE_TRY(auto tunnel, FakeTunnel::install(folder));
  return tunnel.script(script);
}

// VA-vozez as its installer leaves it for the user: the main program with its version resource
// where the client looks for it.
Status install_va_vozez(const std::filesystem::path& program) {
  // The install is per user, so without this variable there is no folder to install into and
  // preparation fails.
  auto local = platform::get_env("LOCALAPPDATA");
  if (!local) return Error("LOCALAPPDATA is not set");
  const std::filesystem::path folder = std::filesystem::path(*local) / "Programs" / "VA-vozez";
  CORVANE_TRY_STATUS(platform::create_dir_all(folder));
  const std::filesystem::path target = folder / "corvane-harness-desktop.exe";
  // With an error code the copy reports failure through the returned status instead of throwing.
  std::error_code error;
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return Error("copy VA-vozez: " + error.message());
  const platform::FixedVersion version{1, 10, 0, 0};
  // The resource goes onto the copy, leaving the program passed in unchanged.
  return platform::attach_version_resource(target, platform::make_version_resource(version, version));
}

}  // namespace

Status prepare_sandbox_machine(const SandboxMachineOptions& options, const std::vector<ManagedHost>& hosts) {
  CORVANE_TRY_STATUS(platform::ensure_machine_layout());
  auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                           "SOFTWARE\\Microsoft\\Cryptography");
  if (!key) return key.error();
  // A fixed value gives each prepared sandbox the same machine identity.
  CORVANE_TRY_STATUS(
      key->set_value("MachineGuid", platform::RegistryValue::string_value("sandbox-machine-0001")));
  CORVANE_TRY(auto tools, FakeSystemTools::install(platform::system32_dir()));
  CORVANE_TRY_STATUS(tools.script_elevated_install());
  CORVANE_TRY_STATUS(tools.emulate_nrpt_cmdlets());
  if (options.va_vozez) CORVANE_TRY_STATUS(install_va_vozez(*options.va_vozez));
  const auto script = tunnel_script(options, hosts);
  CORVANE_TRY_STATUS(place_tunnel(options.app_dir, script));
  return place_tunnel(helper::managed_bin_dir(), script);
}

}  // namespace corvane::testkit
