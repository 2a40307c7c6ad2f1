// corvane_link_mcp: the MCP server command that AI tools start; it runs cvcli's MCP server signed
// in through the desktop client. It takes no arguments: "--help" and "--version" are answered,
// another flag is refused, other words are ignored.
#include "bridge/launcher.h"
#include "platform/machine.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  corvane::platform::apply_machine_environment_defaults();
  // A closed output makes writes fail instead of ending the process.
  corvane::platform::ignore_broken_pipe_signal();
  corvane::platform::use_binary_standard_streams();
  if (auto answered = corvane::bridge::answer_command_line(corvane::platform::program_arguments(argc, argv)))
    return *answered;
  return corvane::bridge::launcher_main();
}
