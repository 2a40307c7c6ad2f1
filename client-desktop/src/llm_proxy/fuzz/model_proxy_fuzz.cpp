// The local model proxy on what local tools send it and on the gateway's model list:
//   first byte % 4 == 0: raw bytes to the proxy's listener
//   first byte % 4 == 1: a request with the capability, then the fuzzer's headers and body
//   otherwise:           the gateway's model list reply, element by element
// The bytes for the listener are streamed with their long runs stretched (testkit/fuzz_stream.h),
// so that a stream can outgrow any buffer; a reader that holds what it is streamed trips the
// memory limit set here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_settings.h"
#include "app/app_state.h"
#include "base/json.h"
#include "llm_proxy/llm_proxy_service.h"
#include "llm_proxy/llm_proxy_state.h"
#include "net/http_server.h"
#include "testkit/fuzz_stream.h"

namespace {

using namespace corvane;
using namespace corvane::client;
using namespace std::chrono_literals;

constexpr std::string_view kCapability =
    "cvlink_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

struct Proxy {
  std::shared_ptr<LlmProxyState> state;
  std::unique_ptr<net::BackgroundHttpServer> server;
};

Proxy& proxy() {
  static Proxy running = [] {
    LlmProxyConfig config;
    config.built_in_gateway_url = "http://127.0.0.1:9";  // nothing listens: forwarding fails at once
    config.gateway_connect_timeout = 200ms;
    config.header_timeout = 500ms;
    config.stream_idle_timeout = 500ms;
    config.max_request_body = 64 * 1024;
    config.capability_slow_after = 100ms;
    config.recovery_lock_wait = 100ms;
    Proxy made;
    made.state = init_llm_proxy_state(make_token_cell(), make_token_cell(), make_settings_cell({}), config);
    **made.state->local_capability.lock() = std::string(kCapability);
    net::ServerOptions options;
    options.max_body_bytes = 64 * 1024;
    options.head_timeout = 300ms;
    options.body_timeout = 300ms;
    options.write_timeout = 300ms;
    options.linger_timeout = 100ms;
    auto started = net::BackgroundHttpServer::start(options, make_llm_proxy_router(made.state), 2);
    if (!started) std::abort();
    made.server = std::move(*started);
    return made;
  }();
  return running;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  testkit::default_fuzzer_flags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto pieces = testkit::stretch_runs({}, rest);
      if (!testkit::stream_to_loopback(proxy().server->port(), pieces, true, 2000ms)) std::abort();
      break;
    }
    case 1: {
      const std::string head =
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
          std::string(kCapability) + "\r\n";
      const auto pieces = testkit::stretch_runs(head, rest);
      if (!testkit::stream_to_loopback(proxy().server->port(), pieces, true, 2000ms)) std::abort();
      break;
    }
    default: {
      const auto reply = parse_json_strict(rest);
      if (!reply || !reply->is_object()) break;
      const auto list = reply->find("data");
      if (list == reply->end() || !list->is_array()) break;
      for (const auto& element : *list) (void)parse_model_catalog_entry(element);
      break;
    }
  }
  return 0;
}
