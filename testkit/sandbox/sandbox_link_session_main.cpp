// The command line in link mode from a shell, as the link bridge starts it for an AI tool:
//
//   corvane_sandbox_link_session <broker descriptor> <cvcli> [arguments...]
//
// runs the "launch" exchange with the descriptor's bootstrap capability, then runs cvcli with the
// arguments and the session (CVCLI_AUTH_PROVIDER=link, the broker's endpoint and the session
// capability, the descriptor for reconnects) on its own standard streams, and ends with cvcli's
// exit code. Every argument reaches cvcli as it was given (on Windows from the command line's
// UTF-16, not the ANSI code page's `argv`).
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "auth_core/broker_client.h"
#include "platform/machine.h"
#include "platform/path_text.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace corvane;
  platform::apply_machine_environment_defaults();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (args.size() < 3) {
    std::cerr << "usage: corvane_sandbox_link_session <broker descriptor> <cvcli> [arguments...]\n";
    return 2;
  }
  const std::filesystem::path descriptor = std::filesystem::absolute(platform::utf8_path(args[1]));
  cvcli::auth::LinkBrokerSettings settings;
  settings.descriptor_path = descriptor;
  if (auto launched = cvcli::auth::reconnect_broker_session(settings, 0); !launched) {
    std::cerr << "corvane_sandbox_link_session: " << launched.error().message() << "\n";
    return 1;
  }
  const auto session = settings.snapshot();
  platform::ProcessOptions options;
  options.program = std::filesystem::absolute(platform::utf8_path(args[2]));
  options.args.assign(args.begin() + 3, args.end());
  options.env = {{"CVCLI_AUTH_PROVIDER", "link"},
                 {"CVCLI_LINK_BROKER_ENDPOINT", session.endpoint},
                 {"CVCLI_LINK_BROKER_CAPABILITY", session.capability},
                 {"CVCLI_LINK_BROKER_DESCRIPTOR", platform::path_text(descriptor)}};
  options.stdin_mode = platform::StdioMode::inherit;
  options.stdout_mode = platform::StdioMode::inherit;
  options.stderr_mode = platform::StdioMode::inherit;
  options.own_process_group = false;
  auto child = platform::spawn_process(options);
  if (!child) {
    std::cerr << "corvane_sandbox_link_session: cannot start cvcli: " << child.error().message() << "\n";
    return 1;
  }
  auto status = child->wait();
  if (!status) return 1;
  return status->code.value_or(1);
}
