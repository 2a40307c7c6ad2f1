// The simulated machine of the sandbox on the Windows programs, prepared from inside wine's
// prefix (sandbox_machine.h):
//
//   corvane_sandbox_machine --app-dir <folder> [--managed-domain <name>] [--tunnel-dns <address:port>]
//                           [--va-vozez <program>]
//
// The machine is that of CORVANE_MACHINE_ROOT, its registry wine's. Prints "prepared" and ends.
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "sandbox_machine.h"
#include "testkit/contracts.h"

int main(int argc, char** argv) {
  using namespace corvane;
  corvane::platform::apply_machine_environment_defaults();
  // UTF-8 from the command line's UTF-16 on Windows.
  const auto args = platform::program_arguments(argc, argv);
  std::map<std::string, std::string> values;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) values[args[i]] = args[i + 1];
  testkit::SandboxMachineOptions options;
  std::string domain = "zt.corvane.example";
  bool usable = args.size() % 2 == 1 && values.contains("--app-dir");
  for (const auto& [name, value] : values) {
    if (name == "--app-dir")
      options.app_dir = platform::utf8_path(value);
    else if (name == "--managed-domain")
      domain = value;
    else if (name == "--tunnel-dns")
      options.tunnel_dns = value;
    else if (name == "--va-vozez")
      options.va_vozez = platform::utf8_path(value);
    else
      usable = false;
  }
  if (!usable) {
    std::cerr << "usage: corvane_sandbox_machine --app-dir <folder> [--managed-domain <name>] "
                 "[--tunnel-dns <address:port>] [--va-vozez <program>]\n";
    return 2;
  }
  const auto catalogue = nlohmann::json::parse(testkit::contract_text("app_catalogue.json"));
  if (auto prepared = testkit::prepare_sandbox_machine(options, testkit::managed_hosts(catalogue, domain));
      !prepared.ok()) {
    std::cerr << "corvane_sandbox_machine: " << prepared.error().message() << "\n";
    return 1;
  }
  std::cout << "prepared" << std::endl;
  return 0;
}
