// cvcli's reader of a request on its loopback sign-in callback port. The input's first line is
// the state the sign-in waits for, the rest the request head as the listener hands it over (cut
// at its limit). An outcome only ever comes from a request that named a state, and a request
// reads the same whether or not an earlier one named a state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth_core/browser_sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::cvcli::auth;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const std::string_view state = input.substr(0, line_end);
  std::string_view request = input.substr(line_end + 1);
  request = request.substr(0, std::min(request.size(), kCallbackRequestLimit));

  bool carried = false;
  const auto first = decide_callback(request, state, carried);
  if (first && !carried) std::abort();
  bool carried_before = true;
  const auto again = decide_callback(request, state, carried_before);
  if (!carried_before || first.has_value() != again.has_value()) std::abort();
  if (first && (first->ok() != again->ok() || (first->ok() && **first != **again))) std::abort();
  return 0;
}
