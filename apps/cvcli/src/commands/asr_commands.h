#pragma once

#include "cli/cli_records.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

// asr submit, and asr run with --no-wait (its format dropped).
CommandTask run_asr_submit_output(AsrCommand::Submit args);
// asr run: submit, wait for the task and render its result.
CommandTask run_asr_run_command(AsrCommand::Run args);
CommandTask run_asr_status_command(std::string task_id, bool json);
CommandTask run_asr_result_command(std::string task_id, std::optional<PathArg> output,
                                   AsrOutputFormat format);
CommandTask run_asr_cancel_command(std::string task_id, bool json);

}  // namespace corvane::cvcli
