// The sign-in callback listener's reader of a request head; the first two bytes are the port.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oauth_callback/callback_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  (void)corvane::client::oauth::parse_oauth_callback_request(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), port);
  return 0;
}
