/*
 * Builds the error for an unavailable command, naming its command line in the message.
 */
#include "commands/command_task.h"

#include <string>

namespace corvane::cvcli {

CliError command_not_available(std::string_view command_line) {
  return CliError(ErrorCode::UNKNOWN_ERROR, "此版本的 cvcli 尚未提供命令：" + std::string(command_line),
                  "请使用包含该命令的 cvcli 版本");
}

}  // namespace corvane::cvcli
