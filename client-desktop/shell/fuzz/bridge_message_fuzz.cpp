// The window's command bridge: a page's message as the shell reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/bridge_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)corvane::shell::parse_invoke_message(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
