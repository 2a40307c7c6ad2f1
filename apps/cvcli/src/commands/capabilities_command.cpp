#include "commands/capabilities_command.h"

namespace corvane::cvcli {

CommandTask run_capabilities_command(bool /*json*/, bool /*all*/) {
  co_return command_not_available("cvcli capabilities");
}

}  // namespace corvane::cvcli
