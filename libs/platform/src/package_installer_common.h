// Internal: what both package installers check before anything is written or run.
#pragma once

#include <string_view>

#include "base/result.h"

namespace corvane::platform {

// The file name must be plain (letters, digits, ".", "-", "_", not starting with ".", at most
// 128 characters) and the mode one of "passive", "basicUi" and "quiet".
Status check_installer_request(std::string_view file_name, std::string_view mode);

}  // namespace corvane::platform
