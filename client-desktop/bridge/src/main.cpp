// corvane_link_mcp: the MCP server command that AI tools start; it runs cvcli's MCP server signed
// in through the desktop client. Command-line arguments are ignored.
#include "bridge/launcher.h"
#include "platform/machine.h"

int main() {
  corvane::platform::apply_machine_environment_defaults();
  return corvane::bridge::launcher_main();
}
