// The link broker's replies and the launcher descriptor as cvcli reads them; the first byte picks
// the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth_core/broker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)corvane::cvcli::auth::parse_broker_response(text);
  } else {
    (void)corvane::cvcli::auth::parse_launcher_descriptor(text);
  }
  return 0;
}
