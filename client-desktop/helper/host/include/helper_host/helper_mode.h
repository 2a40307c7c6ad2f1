// The helper program's run mode, chosen once from its command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::helper {

enum class HelperMode { Install, Uninstall, Reset, Standalone, Service };

// Whole arguments compared exactly and case-sensitively, in the priority "--install",
// "--uninstall", "--reset", "--standalone"; anything else (none of them, other arguments, an empty
// list) is Service.
HelperMode helper_mode_from_args(const std::vector<std::string>& args);

std::string_view helper_mode_name(HelperMode mode);

}  // namespace corvane::helper
