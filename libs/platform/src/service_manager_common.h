// Internal: what the service manager's implementations share on every system.
#pragma once

#include <string_view>

#include "base/result.h"

namespace corvane::platform {

// A service name the manager takes: 1 to 256 characters without "/" or "\" (error 123).
Status validate_service_name(std::string_view name);

}  // namespace corvane::platform
