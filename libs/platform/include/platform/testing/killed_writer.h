// Tests only: an atomic writer killed between writing its temporary file and the rename, and the
// temporary files such writers leave next to their target.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/testing/forked_child.h"

namespace corvane::platform::testing {

// Runs `write` in a forked child that is killed (SIGKILL) at its rename onto a file named like
// `target`, after the temporary file is written. Returns how the child ended: -9 when it was
// killed there, 0 when the write ended without renaming, 1 when it failed before.
inline int write_killed_before_rename(const Path& target, const std::function<Status()>& write) {
  ForkedChild child([&](ForkedChild&) {
    inject_file_fault(FileFault{FileOp::rename, target.filename().string(), 0, -1, /*end_process=*/true});
    return write() ? 0 : 1;
  });
  return child.wait();
}

// The temporary files of atomic writes of `target` in its folder (".{name}.{pid}.{uuid}.partial").
inline std::vector<std::string> atomic_temps_of(const Path& target) {
  std::vector<std::string> found;
  const std::string prefix = "." + target.filename().string() + ".";
  auto entries = list_directory(target.parent_path());
  if (!entries) return found;
  for (const DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with(prefix) && entry.name.ends_with(".partial")) found.push_back(entry.name);
  }
  return found;
}

}  // namespace corvane::platform::testing
