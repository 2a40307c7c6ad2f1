// The loopback HTTP server (HTTP/1.1, and HTTP/2 with prior knowledge when the first byte is odd)
// on any bytes a local client may send: one connection per input, the bytes written (long runs of
// one byte stretched into far longer ones, testkit/fuzz_stream.h, so that a stream can outgrow
// any buffer) while the answer is read, the sending side closed, until the server closes or a
// short wait ends. A reader that holds what it is streamed trips the memory limit set here.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "testkit/fuzz_stream.h"

namespace {

using namespace corvane::net;

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

BackgroundHttpServer& server() {
  static const std::unique_ptr<BackgroundHttpServer> running = [] {
    Router router;
    router.add("GET", "/items/{id}", [](const ServerRequest& request) {
      return ServerResponse::text(200, request.params.at("id") + std::string(request.query));
    });
    router.add("POST", "/echo",
               [](const ServerRequest& request) { return ServerResponse::json(200, request.body); });
    ServerOptions options;
    options.max_body_bytes = 64 * 1024;
    options.head_timeout = std::chrono::milliseconds(300);
    options.body_timeout = std::chrono::milliseconds(300);
    options.write_timeout = std::chrono::milliseconds(300);
    options.linger_timeout = std::chrono::milliseconds(100);
    auto started = BackgroundHttpServer::start(options, std::move(router), 2);
    if (!started) std::abort();
    return std::move(*started);
  }();
  return *running;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  corvane::testkit::default_fuzzer_flags(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view prefix = data[0] % 2 == 1 ? kHttp2Preface : std::string_view();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto pieces = corvane::testkit::stretch_runs(prefix, rest);
  if (!corvane::testkit::stream_to_loopback(server().port(), pieces, true, std::chrono::milliseconds(2000)))
    std::abort();
  return 0;
}
