/*
 * Builds the DNS parts from the runtime, wires them into the supervisor's dependencies, and
 * returns the supervisor with the DNS policy and counters. The supervisor and the caller get the
 * same policy from one make_helper_dns call.
 */
#include "helper_host/helper_services.h"

#include "helper_dns/network_tasks.h"
#include "helper_dns/supervisor_dns.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

HelperServices make_helper_services(const HelperRuntime& runtime) {
  auto dns = dns::make_helper_dns(runtime);
  SupervisorDependencies deps{
      .runtime = runtime,
      .dns_policy = dns.policy,
      .dns = dns.operations,
      .observers = tunnel_observers(),
      .timings = {},
      .watch = {},
      .probe_dns_server = [](std::string_view server) { return dns::probe_tunnel_dns_server_now(server); },
      .terminate_tracked = {}};
  return HelperServices{ZitiSupervisor::create(std::move(deps)), dns.policy, dns.counters};
}

}  // namespace corvane::helper
