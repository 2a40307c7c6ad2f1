#include <string>
#include <vector>

#include "platform/machine.h"
#include "run_cli.h"

int main(int argc, char** argv) {
  // The simulated machine's APPDATA, LOCALAPPDATA, ... for this process and its children.
  corvane::platform::apply_machine_environment_defaults();
  return corvane::cvcli::run_process(std::vector<std::string>(argv, argv + argc));
}
