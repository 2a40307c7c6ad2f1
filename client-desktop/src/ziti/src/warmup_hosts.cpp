/*
 * Builds the list of host names to warm up while the tunnel starts, from the services that the
 * provisioning API returns for the current token. The public coroutine puts a time limit on
 * discovery, which gets the token, settings and services in turn and hands them to a synchronous
 * filter. The list is optional: a failed step or a timeout is logged and gives an empty list, so
 * callers can't tell failure from having no hosts.
 */
#include "ziti/warmup_hosts.h"

#include <set>

#include "control_pipe/request_validation.h"
#include "files/logging.h"
#include "helper_client/within.h"
#include "helper_contracts/dns_name.h"
#include "provisioning/current_access_token.h"
#include "provisioning/provisioning_routes.h"
#include "ziti/connect_helpers.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";
constexpr std::string_view kConnectTarget = "ziti_connect";

// Each step needs the one before it to have worked, and a failure ends discovery with an empty
// list instead of an error, logged at debug level only.
asio::awaitable<std::vector<std::string>> discover(AppState& state) {
  auto token = co_await current_access_token(state);
  if (!token) {
    log_debug(kTarget, "skip ziti warmup host discovery: no token",
              {text_field("error", token.error().message())});
    co_return std::vector<std::string>{};
  }
  auto settings = read_app_settings(state.settings);
  if (!settings) {
    log_debug(kTarget, "skip ziti warmup host discovery: no settings",
              {text_field("error", settings.error().message())});
    co_return std::vector<std::string>{};
  }
  auto services = co_await fetch_ziti_services(settings->provision_api_url, *token);
  if (!services) {
    log_debug(kTarget, "skip ziti warmup host discovery: list services failed",
              {text_field("error", services.error().message())});
    co_return std::vector<std::string>{};
  }
  auto hosts = collect_warmup_hosts(*services, settings->managed_domain);
  if (!hosts.empty()) {
    std::string joined;
    for (const auto& host : hosts) joined += (joined.empty() ? "" : ",") + host;
    log_info(kConnectTarget, "warmup hosts discovered", {text_field("hosts", joined)});
  }
  co_return hosts;
}

}  // namespace

std::vector<std::string> collect_warmup_hosts(const std::vector<ZitiServiceEntry>& entries,
                                              std::string_view managed_domain) {
  const std::string normalised = normalise_host_name(managed_domain);
  // A view into normalised, which must stay alive as long as add uses it. Leading dots are cut, so
  // ".corp.example" is matched as "corp.example".
  std::string_view domain = normalised;
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  // The set drops duplicates and keeps the names sorted, so the result doesn't depend on the order
  // of the entries.
  std::set<std::string> hosts;
  auto add = [&](std::string_view candidate) {
    if (!host_matches_domain(candidate, domain)) return;
    // Validation and storage use the normalised form, so two spellings that normalise alike take
    // up one place in the list.
    std::string form = normalise_host_name(candidate);
    if (!helper::is_valid_dns_name(form)) {
      log_info(kConnectTarget, "dropping warmup host the helper would refuse",
               {text_field("host", candidate)});
      return;
    }
    hosts.insert(std::move(form));
  };
  for (const auto& entry : entries) {
    if (!entry.authorized) continue;
    // An entry can add two hosts, its intercept host and the one in its action URL; if they are
    // equal, the set keeps one.
    if (entry.intercept_host) add(*entry.intercept_host);
    if (entry.action_url) {
      if (auto host = host_from_url(*entry.action_url)) add(*host);
    }
  }
  std::vector<std::string> list(hosts.begin(), hosts.end());
  if (list.size() > helper::kMaxWarmupHosts) {
    log_info(kConnectTarget, "warmup host list capped",
             {display_field("found", list.size()), display_field("kept", helper::kMaxWarmupHosts)});
    // Cuts from the end of the sorted list, so the names kept are the first in string order,
    // whichever service they came from.
    list.resize(helper::kMaxWarmupHosts);
  }
  return list;
}

asio::awaitable<std::vector<std::string>> discover_warmup_hosts(AppState& state,
                                                                std::chrono::milliseconds limit) {
  // One limit covers the whole discovery, so a slow token step leaves less time for the service
  // request.
  auto found = co_await within(limit, discover(state));
  if (found) co_return std::move(*found);
  log_warn(kConnectTarget, "optional warmup host discovery timed out; continuing tunnel startup",
           {display_field("timeout_ms", limit.count())});
  co_return std::vector<std::string>{};
}

}  // namespace corvane::client
