// The path of the running program's executable.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace corvane::platform {

// The absolute path of this process's executable file. Errors: the system's error.
Result<std::filesystem::path> current_executable_path();

}  // namespace corvane::platform
