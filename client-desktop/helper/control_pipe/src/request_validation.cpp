#include "control_pipe/request_validation.h"

#include <array>
#include <set>

#include "base/redaction.h"
#include "base/utf8.h"
#include "control_pipe/protocol.h"
#include "helper_contracts/dns_name.h"
#include "helper_contracts/helper_paths.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/machine.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kManagedIdentitySuffixes = {
    "/Library/Application Support/ai.corvane.vpn/ziti-identity.json",
    "/AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi",
    "/AppData/Roaming/ai.corvane.vpn/ziti-identity.json",
    "/AppData/Local/ai.corvane.vpn/runtime/ziti-identity.runtime.json",
    "/AppData/Local/ai.corvane.vpn/ziti-identity.json",
};

constexpr std::string_view kUnmanagedIdentity = "refusing to use an unmanaged identity path";

std::string normalize_host(std::string_view entry) {
  std::string_view name = trim_unicode_whitespace(entry);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii_lowercase(name);
}

}  // namespace

bool is_managed_identity_path(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  for (std::string_view suffix : kManagedIdentitySuffixes) {
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

Result<std::optional<std::vector<std::string>>> normalize_host_list(
    const std::optional<std::vector<std::string>>& list, std::size_t max, std::string_view label) {
  if (!list) return std::optional<std::vector<std::string>>();
  if (list->size() > max) {
    return Error("too many " + std::string(label) + " entries (maximum " + std::to_string(max) + ")");
  }
  std::set<std::string> normalized;
  for (const auto& entry : *list) {
    if (!is_valid_dns_name(entry)) return Error("invalid " + std::string(label) + " entry");
    normalized.insert(normalize_host(entry));
  }
  return std::optional<std::vector<std::string>>(
      std::vector<std::string>(normalized.begin(), normalized.end()));
}

bool path_is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

Result<fs::path> validate_identity_path(std::string_view path, const fs::path& client_profile) {
  if (!platform::is_absolute_path_text(path)) return Error("identity path must be absolute");
  auto canonical = platform::canonical_path(platform::host_path(path));
  if (!canonical) return Error("identity file is unavailable: " + canonical.error().message());
  auto metadata = platform::link_metadata(*canonical);
  if (!metadata || metadata->type != platform::FileType::regular)
    return Error(std::string(kUnmanagedIdentity));
  if (!is_managed_identity_path(to_valid_utf8(canonical->string())))
    return Error(std::string(kUnmanagedIdentity));
  auto profile = platform::canonical_path(client_profile);
  if (!profile || !path_is_inside(*canonical, *profile)) return Error(std::string(kUnmanagedIdentity));
  return *canonical;
}

Result<TunnelStartRequest> validate_start_request(const HelperCommand& command,
                                                  const Result<fs::path>& client_profile) {
  constexpr std::string_view kUnmanagedBinary = "refusing to execute an unmanaged ziti-edge-tunnel binary";
  const fs::path managed = managed_tunnel_program_path();
  if (!command.zet_bin) return Error(std::string(kUnmanagedBinary));
  auto requested = platform::canonical_path(platform::host_path(*command.zet_bin));
  auto expected = platform::canonical_path(managed);
  if (!requested || !expected || *requested != *expected) return Error(std::string(kUnmanagedBinary));
  if (command.identity_dir) return Error("identity_dir is not supported by the managed tunnel");
  if (command.dns_ip_range && *command.dns_ip_range != kDefaultDnsIpRange) {
    return Error("refusing to configure an unmanaged tunnel DNS range");
  }
  TunnelStartRequest request;
  CORVANE_TRY(request.dns_resolver_domains,
              normalize_host_list(command.dns_resolver_domains, kMaxResolverDomains, "DNS resolver domain"));
  CORVANE_TRY(request.warmup_hosts,
              normalize_host_list(command.warmup_hosts, kMaxWarmupHosts, "DNS warmup host"));
  if (command.controller_hosts) {
    if (command.controller_hosts->size() > kMaxControllerHosts) {
      return Error("too many controller host entries (maximum " + std::to_string(kMaxControllerHosts) + ")");
    }
    for (const auto& entry : *command.controller_hosts) {
      if (!is_valid_controller_host(entry)) return Error("invalid controller host entry");
    }
  }
  if (!command.identity_path) return Error("ziti_start requires identity_path");
  if (!client_profile) {
    // The sender's profile cannot be told: no identity path can be shown to be the sender's.
    if (!platform::is_absolute_path_text(*command.identity_path))
      return Error("identity path must be absolute");
    return Error(std::string(kUnmanagedIdentity));
  }
  CORVANE_TRY(fs::path identity, validate_identity_path(*command.identity_path, *client_profile));
  request.identity_path = identity.string();
  request.zet_bin = managed.string();
  request.dns_ip_range = command.dns_ip_range;
  request.controller_hosts = command.controller_hosts;
  return request;
}

}  // namespace corvane::helper
