/*
 * Looks up a fixed list of entry names in the helper folder and renames those that fail a link,
 * owner or mode test. Lookups and renames go through one folder handle opened without following
 * links. A failed rename ends the run with an error, on which the daemon does not start, while
 * entries moved earlier keep their new names.
 */
#include "helper_host/helper_folder_trust.h"

#include <chrono>
#include <set>

#include "helper_contracts/component_files.h"
#include "helper_contracts/helper_paths.h"
#include "platform/folder_handle.h"
#include "platform/os_error.h"
#include "platform/user_accounts.h"
#include "supervisor/tunnel_identity_copy.h"

namespace corvane::helper {

namespace {

// The sorted set gives the moved list its name order; log_generations of 2 adds the log name with
// ".1" and ".2".
std::set<std::string> used_names(std::uint64_t log_generations) {
  std::set<std::string> names = {std::string(kHelperLogName),       "bin",
                                 std::string(kResolverJournalName), std::string(kPidMarkerName),
                                 std::string(kStatusFileName),      std::string(kTunnelIdentityFolderName)};
  for (std::uint64_t i = 1; i <= log_generations; ++i)
    names.insert(std::string(kHelperLogName) + "." + std::to_string(i));
  return names;
}

}  // namespace

Result<std::vector<SetAsideEntry>> set_aside_untrusted_helper_entries(const std::filesystem::path& folder,
                                                                      std::uint64_t log_generations) {
  CORVANE_TRY(platform::FolderHandle handle, platform::FolderHandle::open_no_follow(folder));
  const std::uint32_t self = platform::current_user_id();
  const auto stamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<SetAsideEntry> moved;
  for (const std::string& name : used_names(log_generations)) {
    auto metadata = handle.entry_metadata(name);
    if (!metadata) continue;  // missing (or unreadable: opening it will fail on its own)
    std::string reason;
    // The first match gives the reason, so a link owned by another account is reported as "link".
    // For folders, 0775 & 0022 leaves 0020 and moves the entry; 0755 leaves 0.
    if (metadata->type == platform::FileType::symlink)
      reason = "link";
    else if (metadata->owner_id != self)
      reason = "owned by another account";
    else if (metadata->type == platform::FileType::directory && (metadata->mode & 0022) != 0)
      reason = "writable by others";
    if (reason.empty()) continue;
    std::string target = name + ".untrusted-" + std::to_string(stamp);
    Status renamed = handle.rename_entry(name, target);
    // Only a name already taken is retried, with suffixes "-1" to "-99"; another error ends the
    // loop at once.
    for (int n = 1; !renamed && renamed.error().is_os(platform::os_error::kAlreadyExists) && n < 100; ++n) {
      target = name + ".untrusted-" + std::to_string(stamp) + "-" + std::to_string(n);
      renamed = handle.rename_entry(name, target);
    }
    if (!renamed) return renamed.error().context("set aside " + (folder / name).string());
    moved.push_back({name, target, reason});
  }
  return moved;
}

}  // namespace corvane::helper
