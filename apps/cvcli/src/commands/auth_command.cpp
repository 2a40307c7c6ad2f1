#include "commands/auth_command.h"

namespace corvane::cvcli {

CommandTask run_auth_command(AuthCommand command) {
  constexpr const char* kNames[] = {"cvcli auth login", "cvcli auth logout", "cvcli auth status", "cvcli auth whoami"};
  co_return command_not_available(kNames[command.value.index()]);
}

}  // namespace corvane::cvcli
