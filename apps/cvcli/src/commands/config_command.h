#pragma once

#include "cli/cli_records.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

// config path: the configuration file's path (the file need not exist). config show: the
// effective configuration as pretty JSON. Both print on standard output with a line feed.
CommandTask run_config_command(ConfigCommand command);

}  // namespace corvane::cvcli
