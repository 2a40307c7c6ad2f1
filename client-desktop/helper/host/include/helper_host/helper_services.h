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

// The services of this build: the tunnel supervisor; until the DNS policy is built in, the
// unavailable DNS policy below (the supervisor installs no name-resolution rule) and no interface
// counters.
HelperServices make_helper_services(const HelperRuntime& runtime);

inline constexpr const char* kSupervisorUnavailable = "tunnel supervisor unavailable";

// Refuses every tunnel start and network clean-up with "tunnel supervisor unavailable". It
// never starts a tunnel, so a stop finds nothing of its own to end and succeeds; its status
// shows the tunnel stopped with that text as the last error.
std::shared_ptr<TunnelSupervisor> make_unavailable_tunnel_supervisor();

// Without name-resolution policy code the helper never installs a rule, so the boot recovery
// has nothing of this build's to remove (it says so in the log); the recovery file is not
// written and interface counters are unavailable.
std::shared_ptr<DnsPolicy> make_unavailable_dns_policy();
std::shared_ptr<InterfaceCounterReader> make_unavailable_counter_reader();

}  // namespace corvane::helper
