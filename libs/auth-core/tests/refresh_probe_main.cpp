// Prints the OCR service token of the configured sign-in, or the error lines (exit status 1).
#include <cstdio>

#include "auth_core/service_tokens.h"
#include "platform/machine.h"

int main() {
  using namespace corvane::cvcli;
  corvane::platform::apply_machine_environment_defaults();
  auto config = Config::load();
  if (!config) {
    print_cli_error(config.error());
    return 1;
  }
  auto client = auth::AuthClient::create(std::move(*config));
  if (!client) {
    print_cli_error(client.error());
    return 1;
  }
  auto token = auth::service_access_token(*client, auth::ServiceKind::ocr);
  if (!token) {
    print_cli_error(token.error());
    return 1;
  }
  std::printf("%s\n", token->access_token.c_str());
  return 0;
}
