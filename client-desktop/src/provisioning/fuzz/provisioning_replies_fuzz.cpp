// The provisioning API's replies as the client reads them: the app catalogue, the identity
// status, the enrolment reply and the service list; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "provisioning/provisioning_helpers.h"
#include "provisioning/provisioning_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace corvane::client;
  switch (data[0] % 5) {
    case 0:
      (void)parse_app_catalog(text);
      break;
    case 1:
      (void)parse_identity_status(text);
      break;
    case 2:
      (void)parse_enroll_response(text);
      break;
    case 3:
      (void)parse_ziti_services(text);
      break;
    default:
      (void)parse_retry_after(text);
      break;
  }
  return 0;
}
