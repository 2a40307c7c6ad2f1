// The link broker's reader of requests from tools on its pipe.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link_broker/broker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::client::parse_broker_request(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
