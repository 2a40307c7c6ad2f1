#pragma once

#include "commands/command_task.h"

namespace corvane::cvcli {

// capabilities: the capability listing (text, or JSON with `json`; planned rows with `all`).
CommandTask run_capabilities_command(bool json, bool all);

}  // namespace corvane::cvcli
