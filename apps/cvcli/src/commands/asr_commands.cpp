#include "commands/asr_commands.h"

namespace corvane::cvcli {

CommandTask run_asr_submit_output(AsrCommand::Submit /*args*/) { co_return command_not_available("cvcli asr submit"); }

CommandTask run_asr_run_command(AsrCommand::Run /*args*/) { co_return command_not_available("cvcli asr run"); }

CommandTask run_asr_status_command(std::string /*task_id*/, bool /*json*/) {
  co_return command_not_available("cvcli asr status");
}

CommandTask run_asr_result_command(std::string /*task_id*/, std::optional<PathArg> /*output*/,
                                   AsrOutputFormat /*format*/) {
  co_return command_not_available("cvcli asr result");
}

CommandTask run_asr_cancel_command(std::string /*task_id*/, bool /*json*/) {
  co_return command_not_available("cvcli asr cancel");
}

}  // namespace corvane::cvcli
