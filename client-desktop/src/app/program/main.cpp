// corvane_vpn_client: the desktop client. main runs the client as this build composes it.
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "app/client_command_line.h"
#include "app/client_run.h"
#include "client_wiring.h"
#include "generated_context.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // What the client writes reads the same on both systems ("\n", not "\r\n").
  platform::use_binary_standard_streams();
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (auto answered = client::answer_client_command_line(args)) return *answered;
  // The runtime's tasks may still run while the process ends (a quit or a restart soon after
  // start-up, with work on the blocking pool): OpenSSL must not free its state under them from
  // its exit handler. This is the process's first use of OpenSSL, so the choice holds.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const int code =
      client::run_client(std::move(args), client::generated_app_context, client::client_options());
  client::end_client_process(code);
}
