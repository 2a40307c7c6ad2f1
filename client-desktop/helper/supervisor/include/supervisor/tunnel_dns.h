// What the tunnel supervisor needs of the DNS and name-resolution policy beyond DnsPolicy
// (helper_contracts/dns_policy.h): installing and removing the helper's name-resolution rules,
// flushing the resolver cache and the background verification of system name resolution. The
// DNS subsystem implements both interfaces; tests use doubles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "helper_contracts/helper_records.h"

namespace corvane::helper {

class ZitiSupervisor;

// The marker prefix of the helper's own name-resolution policy rules.
inline constexpr const char* kNrptRulePrefix = "Corvane-Ziti-";

// What a DNS verifier is started for. The caller has already, under the state lock, advanced
// `dns_verification_generation` to `verification_generation` and set
// `dns_verification_in_flight`.
struct DnsVerifierStart {
  std::optional<std::uint32_t> pid;
  std::uint64_t lifecycle_generation = 0;
  std::uint64_t verification_generation = 0;
  std::string dns_server;    // "100.64.10.2"
  std::string dns_ip_range;  // "100.64.10.1/24"
};

class TunnelDnsOperations {
 public:
  virtual ~TunnelDnsOperations() = default;

  // Blocking. Persists the union of both maps to the resolver journal (failure: "refusing
  // Windows DNS mutation without durable recovery state: <cause>", nothing changed), installs the
  // desired rules, removes those of domains no longer wanted, flushes the resolver cache and
  // persists the desired map. Success or the error text.
  virtual Status apply_windows_resolvers(const ResolverMap& previous, const ResolverMap& desired) = 0;

  // Blocking. Deletes the helper's rules for the prefixes and namespaces (".<domain>"). Success
  // or one error text.
  virtual Status remove_native_nrpt_rules(const std::vector<std::string>& prefixes,
                                          const std::vector<std::string>& namespaces) = 0;

  // Blocking. Flushes the system's DNS resolver cache; the result is ignored.
  virtual void flush_resolver_cache() = 0;

  // Spawns the periodic system DNS verification task on the supervisor's runtime and returns at
  // once. The task reports only through the supervisor state (`dns_ready_flushed`,
  // `dns_verification_completed`, `last_dns_verification`) while its generation is current, and
  // clears `dns_verification_in_flight` when it ends if `dns_verification_generation` still
  // equals its own.
  virtual void spawn_dns_verifier(std::shared_ptr<ZitiSupervisor> supervisor, DnsVerifierStart start) = 0;
};

// The union of two resolver maps; for a domain in both, the desired server.
ResolverMap merge_resolver_states(const ResolverMap& previous, const ResolverMap& desired);

}  // namespace corvane::helper
