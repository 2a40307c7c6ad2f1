// The provisioning API's device-assertion answer as the model proxy reads it. What it reads, the
// same answer written back as JSON, reads as the same assertion and expiry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "llm_proxy/llm_proxy_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = client::decode_device_assertion_answer(body);
  if (!answer) return 0;
  const std::string written =
      OrderedJson{{"assertion", answer->assertion}, {"expires_at", answer->expires_at}}.dump();
  auto again = client::decode_device_assertion_answer(written);
  if (!again || again->assertion != answer->assertion || again->expires_at != answer->expires_at)
    std::abort();
  return 0;
}
