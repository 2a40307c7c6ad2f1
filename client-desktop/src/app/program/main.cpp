// corvane_vpn_client: the desktop client. main runs the client as this build composes it.
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "app/client_run.h"
#include "client_wiring.h"
#include "generated_context.h"

int main(int argc, char** argv) {
  using namespace corvane;
  // The runtime's tasks may still run while the process ends (a quit or a restart soon after
  // start-up, with work on the blocking pool): OpenSSL must not free its state under them from
  // its exit handler. This is the process's first use of OpenSSL, so the choice holds.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  return client::run_client(std::vector<std::string>(argv, argv + argc), client::generated_app_context,
                            client::client_options());
}
