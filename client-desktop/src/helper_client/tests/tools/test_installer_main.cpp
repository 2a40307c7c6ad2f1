// Tests only: stands in for the helper program's "--install" mode, which registers the helper
// service `CorvaneVPNHelper` with the service manager. The service runs the program named by
// CORVANE_TEST_SERVICE_PROGRAM (the real helper in the tests). Any other mode exits 0.
#include <cstdio>
#include <string>

#include "helper_contracts/helper_service.h"
#include "platform/environment.h"
#include "platform/service_manager.h"

int main(int argc, char** argv) {
  using namespace corvane::platform;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "--install") return 0;
  auto program = get_env_non_blank("CORVANE_TEST_SERVICE_PROGRAM");
  if (!program) {
    std::fputs("CORVANE_TEST_SERVICE_PROGRAM is not set\n", stderr);
    return 2;
  }
  auto manager = ServiceManager::connect(service::kManagerConnect | service::kManagerCreateService);
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().message().c_str());
    return 1;
  }
  ServiceConfig config;
  config.display_name = "Corvane VPN Helper";
  config.binary_path = *program;
  auto created = manager->create_service(corvane::helper::kHelperServiceName, config);
  if (!created && !created.error().is_os(1073)) {
    std::fprintf(stderr, "%s\n", created.error().message().c_str());
    return 1;
  }
  return 0;
}
