// The OCR and speech-recognition gateways' replies as cvcli reads them: bytes 0 and 1 make the
// status (100 to 599), the text up to the first line feed is the Content-Type (with or without a
// charset) and the rest is the body. Both services read the same reply. What becomes an error
// text, a line that reaches the person, must be valid UTF-8 whatever the body's bytes and charset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "service_client/gateway_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  if (size < 2) return 0;
  net::HttpResponse reply;
  reply.status = 100 + ((data[0] << 8) | data[1]) % 500;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t line_end = rest.find('\n');
  if (line_end != std::string_view::npos) {
    reply.headers.add("Content-Type", std::string(rest.substr(0, line_end)));
    rest.remove_prefix(line_end + 1);
  }
  reply.body = std::string(rest);
  for (const auto service : {cvcli::GatewayService::ocr, cvcli::GatewayService::asr}) {
    auto parsed =
        cvcli::parse_gateway_response(service, reply, "request-1", cvcli::ErrorCode::OCR_SUBMIT_FAILED);
    if (!parsed && !is_valid_utf8(parsed.error().message())) std::abort();
  }
  return 0;
}
