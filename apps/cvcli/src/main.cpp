#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/process.h"
#include "run_cli.h"

int main(int argc, char** argv) {
  // The simulated machine's APPDATA, LOCALAPPDATA, ... for this process and its children.
  corvane::platform::apply_machine_environment_defaults();
  // A reader that closes early (`cvcli --help | head`) makes writes fail, handled like any
  // other failed write, instead of ending the process.
  corvane::platform::ignore_broken_pipe_signal();
  corvane::platform::use_binary_standard_streams();
  return corvane::cvcli::run_process(corvane::platform::program_arguments(argc, argv));
}
