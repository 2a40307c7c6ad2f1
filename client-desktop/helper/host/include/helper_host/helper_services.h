// The tunnel supervisor, DNS policy and interface counter reader the helper daemon works with,
// and the production wiring of them.
#pragma once

#include <functional>
#include <memory>

#include "helper_contracts/blocking_work.h"
#include "helper_contracts/dns_policy.h"
#include "helper_contracts/tunnel_supervisor.h"

namespace corvane::helper {

struct HelperServices {
  std::shared_ptr<TunnelSupervisor> supervisor;
  std::shared_ptr<DnsPolicy> dns;
  std::shared_ptr<InterfaceCounterReader> counters;
};

// Creates the services once per daemon, before the control pipe is claimed.
using HelperServicesFactory = std::function<HelperServices(const HelperRuntime& runtime)>;

// The services of this build: the tunnel supervisor with the helper's DNS and name-resolution
// policy (helper_dns/supervisor_dns.h), its DNS server probe and the tunnel interface counters.
HelperServices make_helper_services(const HelperRuntime& runtime);

}  // namespace corvane::helper
