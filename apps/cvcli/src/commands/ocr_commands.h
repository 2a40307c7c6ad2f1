#pragma once

#include "cli/cli_records.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

// ocr submit, and ocr run with --no-wait.
CommandTask run_ocr_submit_output(OcrCommand::Submit args);
// ocr run: submit, wait for the task and fetch its result.
CommandTask run_ocr_run_command(OcrCommand::Run args);
// ocr status and ocr-status.
CommandTask run_ocr_status_command(std::string task_id, bool json);
// ocr result and ocr-result.
CommandTask run_ocr_result_command(std::string task_id, std::optional<PathArg> output, OutputFormat format);

}  // namespace corvane::cvcli
