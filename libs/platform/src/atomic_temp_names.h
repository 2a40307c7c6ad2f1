// Internal: what the atomic replace of file_system.cpp needs of each system: the names of its
// temporary files and its final rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform::detail {

// ".{name}.{pid}.{uuid}.partial" for a write of the file `name` by the process `pid`.
std::string atomic_temp_name_of(std::string_view name, std::uint32_t pid);

// The target's name and the writer's process id in a temporary name made by atomic_temp_name
// (".{name}.{pid}.{uuid}.partial"); nothing for any other name.
struct AtomicTempParts {
  std::string_view target_name;
  std::uint32_t pid = 0;
};
std::optional<AtomicTempParts> atomic_temp_parts(std::string_view entry);

// The final rename of an atomic replace: rename_file, but written through to disk only when
// `write_through` (Windows: MOVEFILE_WRITE_THROUGH; the stand-in's rename never waits for the disk).
Status rename_replacing(const Path& from, const Path& to, bool write_through);

// Slack when comparing a process's start with a temporary file's last write: a process counts
// as started later only beyond it (the boot time the stand-in derives starts from has whole
// seconds).
inline constexpr std::int64_t kWriterStartSlackSeconds = 2;

}  // namespace corvane::platform::detail
