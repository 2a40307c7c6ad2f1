/*
 * Keeps a JSON journal of the DNS suffixes and servers that may be installed, so that a later run
 * can clean up after one that ended early. A change first records the old and new plans merged,
 * then alters the rules, then records the new plan alone. At startup the journal is read with
 * suspicion, its entries drive the cleanup, and it is cleared once that cleanup has succeeded. An
 * empty plan is stored as no file at all.
 */
#include "helper_dns/resolver_journal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "files/logging.h"
#include "helper_contracts/dns_name.h"
#include "helper_dns/address_text.h"
#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::helper::dns {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corvane_vpn_helper::ziti_supervisor";

// Waits 25, 50 and 100 ms between attempts, 175 ms in all, and only for sharing or lock
// violations, which can pass once another process closes the journal. Other errors are not retried
// under this schedule.
const platform::RetrySchedule& journal_replace_retry() {
  static const platform::RetrySchedule schedule{
      {std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100)},
      {platform::os_error::kSharingViolation, platform::os_error::kLockViolation}};
  return schedule;
}

// What the journal says may be installed, or nothing when it cannot be trusted.
ResolverPlan read_recorded_state(const fs::path& journal) {
  auto metadata = platform::link_metadata(journal);
  if (!metadata) return {};
  // Starts as an error because Result has to hold something; each branch below replaces it.
  Result<std::string> text = Error("");
  if (metadata->type != platform::FileType::regular) {
    text = Error("state path is not a regular file");
  } else if (metadata->size > kResolverJournalLimit) {
    text = Error(fmt::format("state file exceeds {} bytes", kResolverJournalLimit));
  } else {
    // The file can grow after its size was checked, so the read is bounded as well. An overrun is
    // recognised by the start of the reader's message and reworded to match the branch above,
    // which ties this line to that wording.
    text = platform::read_file_bounded(journal, kResolverJournalLimit);
    if (!text && text.error().message().starts_with("file exceeds"))
      text = Error(fmt::format("state file exceeds {} bytes", kResolverJournalLimit));
  }
  if (!text) {
    log_warn(kTarget, "resolver recovery state unreadable; using conservative cleanup",
             {text_field("error", text.error().message()), text_field("path", journal.string())});
    return {};
  }
  auto parsed = parse_resolver_state(*text);
  if (!parsed) {
    log_warn(kTarget, "resolver recovery state invalid; using conservative cleanup",
             {text_field("error", parsed.error().message()), text_field("path", journal.string())});
    return {};
  }
  ResolverPlan kept;
  std::size_t rejected = 0;
  // Bad entries are dropped one by one and the rest are kept. If none survive, the empty plan
  // makes the caller fall back to its default domains.
  for (const auto& [suffix, server] : *parsed) {
    if (is_safe_recovery_entry(suffix, server)) {
      kept.emplace(suffix, server);
    } else {
      ++rejected;
    }
  }
  if (rejected > 0) {
    log_warn(kTarget, "resolver recovery state contained unsafe entries; ignored them",
             {display_field("rejected", rejected), text_field("path", journal.string())});
  }
  return kept;
}

}  // namespace

// Writes compact JSON in the plan's own order. The replace handler swaps invalid UTF-8 for a
// replacement character, where the default handler would throw.
std::string serialize_resolver_state(const ResolverPlan& plan) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [suffix, server] : plan) object[suffix] = server;
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One value that is not a string fails the whole parse, unlike the later entry check, which drops
// single entries. An empty object is valid and gives an empty plan.
Result<ResolverPlan> parse_resolver_state(std::string_view text) {
  auto read = parse_json_bounded(text);
  if (!read) return read.error();
  const Json& parsed = *read;
  if (!parsed.is_object()) return Error("resolver state is not a JSON object");
  ResolverPlan plan;
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_string()) return Error(fmt::format("resolver state value for {} is not a string", key));
    plan[key] = value.get<std::string>();
  }
  return plan;
}

bool is_safe_recovery_entry(const std::string& suffix, const std::string& server) {
  const auto first = suffix.find_first_not_of(" \t\r\n\v\f");
  const auto last = suffix.find_last_not_of(" \t\r\n\v\f");
  // For " corp.example" first is 1, so it fails; a suffix of whitespace alone gives npos and fails
  // too. The test on trimmed must come before suffix.back(), which is undefined on an empty
  // string.
  const bool trimmed = !suffix.empty() && first == 0 && last == suffix.size() - 1;
  if (!trimmed || suffix.back() == '.' || !is_valid_dns_name(suffix)) return false;
  return parse_ipv4_strict(server).has_value();
}

// Replaces the journal atomically, so a reader finds the old content or the new one and not a
// half-written file. The parent folder is created on demand, but only when there is something to
// store.
Status write_resolver_state_file(const fs::path& journal, const ResolverPlan& plan) {
  if (plan.empty()) {
    // What a writer killed before its rename left goes with the journal.
    platform::remove_stale_atomic_temps(journal);
    // No journal is what removing it asks for: Windows says 3 when its folder is missing too.
    auto removed = platform::remove_file(journal);
    if (!removed && !removed.error().is_os(platform::os_error::kFileNotFound) &&
        !removed.error().is_os(platform::os_error::kPathNotFound))
      return Error(fmt::format("remove {}: {}", journal.string(), removed.error().message()));
    return {};
  }
  const fs::path folder = journal.parent_path();
  if (auto created = platform::create_dir_all(folder, 0755); !created)
    return Error(fmt::format("create {}: {}", folder.string(), created.error().message()));
  platform::AtomicWriteOptions options;
  options.mode = 0644;
  options.replace_retry = journal_replace_retry();
  // The writer reports how far it got through this variable. Failures at the replace or folder
  // flush are worded as replace errors, and earlier ones as temporary file errors.
  platform::AtomicWriteStage stage = platform::AtomicWriteStage::name;
  auto written = platform::replace_file_atomically(journal, serialize_resolver_state(plan), options, &stage);
  if (written) return {};
  if (stage == platform::AtomicWriteStage::replace || stage == platform::AtomicWriteStage::flush_folder)
    return Error(fmt::format("replace {}: {}", journal.string(), written.error().message()));
  return Error(fmt::format("write temporary file for {}: {}", journal.string(), written.error().message()));
}

// For callers that can go on without the write: a failure is logged and otherwise dropped.
void persist_resolver_state(const fs::path& journal, const ResolverPlan& plan) {
  if (auto written = write_resolver_state_file(journal, plan); !written)
    log_warn(kTarget, "persist resolvers state", {text_field("error", written.error().message())});
}

// The journal must cover whatever could be installed at any moment. If the rule change fails, the
// function returns before the second write, so the merged record stays for the next startup.
Status apply_windows_resolvers(const ResolverJournalContext& context, const ResolverPlan& installed,
                               const ResolverPlan& desired) {
  const ResolverPlan united = merge_resolver_states(installed, desired);
  // Must succeed before any rule is touched. Otherwise a crash during the change could leave rules
  // that no record mentions.
  if (auto recorded = write_resolver_state_file(context.journal_path, united); !recorded)
    return Error(fmt::format("refusing Windows DNS mutation without durable recovery state: {}",
                             recorded.error().message()));
  CORVANE_TRY_STATUS(apply_nrpt_plan_with_rollback(installed, desired, context.installer, context.remover));
  context.flush_resolver_cache();
  // Narrows the record to the exact plan. A failure here is reported even though the DNS rules
  // have already changed, so an error from this function does not mean that nothing happened.
  if (auto recorded = write_resolver_state_file(context.journal_path, desired); !recorded)
    return Error(fmt::format("Windows DNS changed but exact recovery state could not be persisted: {}",
                             recorded.error().message()));
  return {};
}

// Leftover processes are dealt with first, and a failure there returns before the journal is read.
// An unreadable or empty journal still leads to a cleanup, using the default domains and no tunnel
// address.
Status load_resolver_recovery_state(const ResolverJournalContext& context) {
  CORVANE_TRY_STATUS(context.cleanup_orphan_processes());
  const ResolverPlan kept = read_recorded_state(context.journal_path);
  std::vector<std::string> domains;
  if (!kept.empty()) {
    log_warn(kTarget, fmt::format("found {} stale DNS resolver entries from prior helper run, cleaning up",
                                  kept.size()));
    for (const auto& [suffix, server] : kept) domains.push_back(suffix);
  } else {
    domains = context.default_domains;
  }
  const auto tunnel_ip = tunnel_ip_from_resolver_state(kept);
  if (auto cleaned = context.cleanup_stale_network_state(domains, tunnel_ip); !cleaned) {
    log_warn(kTarget, fmt::format("boot cleanup remove_windows_resolvers: {}", cleaned.error().message()));
    return Error(fmt::format("stale Windows tunnel/DNS cleanup failed: {}", cleaned.error().message()));
  }
  // Reached only after a successful cleanup, so a failed one keeps the journal for another try.
  // Failing to clear it is merely logged and does not fail the startup.
  persist_resolver_state(context.journal_path, {});
  return {};
}

}  // namespace corvane::helper::dns
