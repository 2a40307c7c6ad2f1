/*
 * Turns a decoded start command into the request handed to the tunnel supervisor, or into the
 * first error found. The program, identity_dir and DNS range are checked before the host lists,
 * and the identity path comes last. DNS names are reduced to one spelling on the way, while the
 * program path comes from managed_tunnel_program_path() and not from the client's text. Nothing is
 * started here.
 */
#include "control_pipe/request_validation.h"

#include <set>

#include "base/redaction.h"
#include "base/utf8.h"
#include "control_pipe/protocol.h"
#include "helper_contracts/dns_name.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/identity_path.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/path_text.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

std::string normalize_host(std::string_view entry) {
  // Spaces go first, since a final dot is last only once they are gone: " Corp.Example. " becomes
  // "corp.example".
  std::string_view name = trim_unicode_whitespace(entry);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ascii_lowercase(name);
}

}  // namespace

// An absent list stays absent and an empty one stays empty, so the caller can still tell the two
// apart.
Result<std::optional<std::vector<std::string>>> normalize_host_list(
    const std::optional<std::vector<std::string>>& list, std::size_t max, std::string_view label) {
  if (!list) return std::optional<std::vector<std::string>>();
  // The limit counts entries as sent, before duplicates merge: max + 1 spellings of one host are
  // refused.
  if (list->size() > max) {
    return Error("too many " + std::string(label) + " entries (maximum " + std::to_string(max) + ")");
  }
  // The set merges equal names and sorts them, so the client's order is lost.
  std::set<std::string> normalized;
  for (const auto& entry : *list) {
    if (!is_valid_dns_name(entry)) return Error("invalid " + std::string(label) + " entry");
    normalized.insert(normalize_host(entry));
  }
  return std::optional<std::vector<std::string>>(
      std::vector<std::string>(normalized.begin(), normalized.end()));
}

Result<TunnelStartRequest> validate_start_request(const HelperCommand& command,
                                                  const Result<fs::path>& client_profile) {
  constexpr std::string_view kUnmanagedBinary = "refusing to execute an unmanaged ziti-edge-tunnel binary";
  const fs::path managed = managed_tunnel_program_path();
  if (!command.zet_bin) return Error(std::string(kUnmanagedBinary));
  // Both sides are resolved before comparing, so another spelling of the same file passes; a path
  // that cannot be resolved is refused.
  auto requested = platform::canonical_path(platform::host_path(*command.zet_bin));
  auto expected = platform::canonical_path(managed);
  if (!requested || !expected || *requested != *expected) return Error(std::string(kUnmanagedBinary));
  if (command.identity_dir) return Error("identity_dir is not supported by the managed tunnel");
  // An omitted range passes and stays unset in the request; a given one must equal the default.
  if (command.dns_ip_range && *command.dns_ip_range != kDefaultDnsIpRange) {
    return Error("refusing to configure an unmanaged tunnel DNS range");
  }
  TunnelStartRequest request;
  CORVANE_TRY(request.dns_resolver_domains,
              normalize_host_list(command.dns_resolver_domains, kMaxResolverDomains, "DNS resolver domain"));
  CORVANE_TRY(request.warmup_hosts,
              normalize_host_list(command.warmup_hosts, kMaxWarmupHosts, "DNS warmup host"));
  // Unlike the lists above, these are checked but forwarded as sent, in their order and with
  // duplicates.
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
    return Error(std::string(kUnmanagedIdentityPath));
  }
  CORVANE_TRY(fs::path identity, validate_identity_path(*command.identity_path, *client_profile));
  // As UTF-8 on every system: a profile's name may lie outside the ANSI code page.
  auto identity_text = platform::path_to_utf8(identity);
  if (!identity_text) return Error(std::string(kUnmanagedIdentityPath));
  request.identity_path = std::move(*identity_text);
  request.client_profile = platform::path_text(*client_profile);
  request.zet_bin = managed.string();
  request.dns_ip_range = command.dns_ip_range;
  request.controller_hosts = command.controller_hosts;
  return request;
}

}  // namespace corvane::helper
