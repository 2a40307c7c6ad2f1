#pragma once

#include "cli/cli_records.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

// auth login / logout / status / whoami: performs the sign-in command and prints its output.
CommandTask run_auth_command(AuthCommand command);

}  // namespace corvane::cvcli
