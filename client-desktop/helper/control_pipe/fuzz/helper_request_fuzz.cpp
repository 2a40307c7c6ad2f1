// The helper's request decoder on any line of the control pipe.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control_pipe/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::helper::decode_helper_command(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
