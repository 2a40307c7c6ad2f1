// corvane_vpn_client: the desktop client. main runs the client as this build composes it.
#include <string>
#include <vector>

#include "app/client_run.h"
#include "client_wiring.h"
#include "generated_context.h"

int main(int argc, char** argv) {
  using namespace corvane;
  return client::run_client(std::vector<std::string>(argv, argv + argc), client::generated_app_context,
                            client::client_options());
}
