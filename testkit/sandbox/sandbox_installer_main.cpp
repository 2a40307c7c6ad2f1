// The installer stand-in of the sandbox on the Windows programs: the update package that the
// sandbox's update service offers there is this program, which the client really runs (elevated,
// with its installer mode's switch) as it runs every downloaded package on Windows. It installs
// nothing and notes itself as the Linux stand-in does: its own bytes to
// <machine root>\Windows\Installer\<its file name>, and the line
// "<file name> mode=<mode> bytes=<size>" appended to installs.log there. Ends with 0.
#include <iostream>
#include <string>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/path_text.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace corvane;
  platform::apply_machine_environment_defaults();
  const auto args = platform::program_arguments(argc, argv);
  // "/passive" and "/quiet" name their modes; the basic interface has no switch.
  std::string mode = "basicUi";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "/passive") mode = "passive";
    if (args[i] == "/quiet") mode = "quiet";
  }
  auto self = platform::current_executable_path();
  if (!self) {
    std::cerr << "installer stand-in: " << self.error().message() << "\n";
    return 1;
  }
  // The packages the client hands over are a few MiB.
  auto bytes = platform::read_file_bounded(*self, 64 * 1024 * 1024);
  if (!bytes) {
    std::cerr << "installer stand-in: " << bytes.error().message() << "\n";
    return 1;
  }
  const auto folder = platform::windows_dir() / "Installer";
  const std::string name = platform::path_text(self->filename());
  Status noted = platform::create_dir_all(folder);
  if (noted) noted = platform::write_file(folder / self->filename(), *bytes);
  if (noted) {
    noted = platform::append_file(folder / "installs.log",
                                  name + " mode=" + mode + " bytes=" + std::to_string(bytes->size()) + "\n");
  }
  if (!noted) {
    std::cerr << "installer stand-in: " << noted.error().message() << "\n";
    return 1;
  }
  return 0;
}
