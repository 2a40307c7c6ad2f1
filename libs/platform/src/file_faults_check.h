// Internal: the check every file operation makes against the fault-injection table.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/file_faults.h"

namespace corvane::platform::detail {

// The injected error for this call, if a fault matches (and counts the hit).
std::optional<Error> injected_file_fault(FileOp op, std::string_view path, std::string_view other_path = {});

}  // namespace corvane::platform::detail
