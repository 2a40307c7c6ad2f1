// The dispatch: one arm per command variant. It loads no configuration itself; every body
// loads what it needs and returns its failure unchanged.
//
// Wiring a command: its body is the function declared in the command's header here
// (auth_command.h, doctor_command.h, capabilities_command.h, ocr_commands.h, asr_commands.h,
// mcp_command.h); replace the body in the matching .cpp file. The arms below already pass every
// parsed field, and `ocr run --no-wait` / `asr run --no-wait` already go to the submit bodies.
#pragma once

#include "cli/cli_records.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

CommandTask dispatch_command(Commands commands);

}  // namespace corvane::cvcli
