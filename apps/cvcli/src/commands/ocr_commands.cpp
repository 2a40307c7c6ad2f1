#include "commands/ocr_commands.h"

namespace corvane::cvcli {

CommandTask run_ocr_submit_output(OcrCommand::Submit /*args*/) { co_return command_not_available("cvcli ocr submit"); }

CommandTask run_ocr_run_command(OcrCommand::Run /*args*/) { co_return command_not_available("cvcli ocr run"); }

CommandTask run_ocr_status_command(std::string /*task_id*/, bool /*json*/) {
  co_return command_not_available("cvcli ocr status");
}

CommandTask run_ocr_result_command(std::string /*task_id*/, std::optional<PathArg> /*output*/, OutputFormat /*format*/) {
  co_return command_not_available("cvcli ocr result");
}

}  // namespace corvane::cvcli
