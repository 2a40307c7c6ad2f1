// corvane_vpn_client: the desktop client. main calls run_client and nothing else.
#include <string>
#include <vector>

#include "app/client_run.h"
#include "generated_context.h"

int main(int argc, char** argv) {
  using namespace corvane;
  return client::run_client(std::vector<std::string>(argv, argv + argc), client::generated_app_context);
}
