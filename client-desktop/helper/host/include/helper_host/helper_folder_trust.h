// The helper's own folder ("C:\ProgramData\corvane-vpn") is written by the privileged helper
// only; before the helper writes there, whatever it cannot trust is moved out of its way.
//
// An entry the helper uses (its log and the log's numbered generations, the "bin" folder, the
// resolver journal, the PID marker, the status file and the folder of the tunnel's identity
// copies) that is a link, belongs to another account, or is a folder that others can write to,
// may have been planted while the folder was open to others: it is renamed to "{name}.untrusted-{unix
// seconds}" and logged, and the helper creates a fresh one when it needs it. The folder itself is opened
// without following links (platform/folder_handle.h); the caller has made sure that only the helper's account
// can write to it (helper_paths.h: ensure_helper_data_dir), so nothing can be planted afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::helper {

struct SetAsideEntry {
  std::string name;      // the entry as it was
  std::string moved_to;  // its new name in the same folder
  std::string reason;    // "link", "owned by another account", "writable by others"
};

// Blocking. The entries moved aside, in name order; fails only when the folder cannot be opened.
Result<std::vector<SetAsideEntry>> set_aside_untrusted_helper_entries(const std::filesystem::path& folder,
                                                                      std::uint64_t log_generations);

}  // namespace corvane::helper
