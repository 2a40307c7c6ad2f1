// The resolver recovery journal "resolvers.json" in the helper's data folder: every rule the
// helper may have installed, written before Windows DNS is touched and again afterwards, so
// that a crash is undone at the next start. An empty plan is the file's absence.
//
// Format: one compact JSON object from suffix to server, members in key order. Reading accepts
// any object whose members are all strings (a repeated member replaces the earlier one); files
// above 1048576 bytes are not read.
//
// Writing: the bytes go to a temporary sibling with the common name of atomic writes
// (".resolvers.json.<pid>.<uuid>.partial") created exclusively (never through a link), flushed to
// disk, moved over the journal (retried after 25, 50 and 100 ms on sharing and lock violations),
// and the folder is flushed. A temporary file that a killed helper left is removed by the next
// write, or with the journal when the boot recovery deletes it.
//
// Blocking; run on the blocking pool or in the service's start-up code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "helper_contracts/component_files.h"
#include "helper_dns/resolver_plan.h"

namespace corvane::helper::dns {

inline constexpr std::uint64_t kResolverJournalLimit = 1048576;

// What the journaled change and the boot recovery use of the machine.
struct ResolverJournalContext {
  std::filesystem::path journal_path;  // ...\corvane-vpn\resolvers.json
  NrptInstaller installer;             // the registry writer with its cmdlet fallback
  NrptRemover remover;                 // the registry removal of the helper's rules
  std::function<void()> flush_resolver_cache;
  // The authoritative clean-up of leftover tunnel program processes.
  std::function<Status()> cleanup_orphan_processes;
  // Removes the helper's rules (owner marker, and those of the domains), a stale tunnel adapter
  // and the tunnel interface's DNS fallback.
  std::function<Status(const std::vector<std::string>& domains, const std::optional<std::string>& tunnel_ip)>
      cleanup_stale_network_state;
  // What the boot recovery cleans up when the journal names no domain.
  std::vector<std::string> default_domains = default_dns_resolver_domains();
};

// The journal's bytes for a plan.
std::string serialize_resolver_state(const ResolverPlan& plan);
// The plan of a journal's bytes, or the parser's error text.
Result<ResolverPlan> parse_resolver_state(std::string_view text);
// A suffix without surrounding spaces or trailing dot that is a valid DNS name, and a server that
// is a strict IPv4 address.
bool is_safe_recovery_entry(const std::string& suffix, const std::string& server);

// Empty plan: deletes the journal ("remove {}: {}"). Otherwise "create {}: {}" (folder),
// "write {}: {}" (temporary file) or "replace {}: {}" (journal).
Status write_resolver_state_file(const std::filesystem::path& journal, const ResolverPlan& plan);

// write_resolver_state_file; a failure is logged ("persist resolvers state") and dropped.
void persist_resolver_state(const std::filesystem::path& journal, const ResolverPlan& plan);

// Records the union of both plans, changes the rules with rollback, flushes the resolver cache
// and records the desired plan.
Status apply_windows_resolvers(const ResolverJournalContext& context, const ResolverPlan& installed,
                               const ResolverPlan& desired);

// The boot recovery: ends leftover tunnel processes, reads the journal (an unreadable, invalid
// or unsafe journal narrows down to the context's default domains and the owner marker), cleans up and
// deletes the journal. "stale Windows tunnel/DNS cleanup failed: {}" keeps the journal.
Status load_resolver_recovery_state(const ResolverJournalContext& context);

}  // namespace corvane::helper::dns
