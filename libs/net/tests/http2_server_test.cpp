// The loopback server's HTTP/2 (cleartext, prior knowledge): the real curl as the client for the
// answers, raw frames for what curl never sends.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "net/http_server.h"
#include "platform/testing/open_file_limit.h"
#ifdef _WIN32
#include <curl/curl.h>

#include <iterator>
#include <memory>
#endif
#include "platform/testing/program_run.h"
#include "platform/testing/temp_folder.h"
#include "raw_exchange.h"
#include "testkit/heap_usage.h"
#include "testkit/loopback_stream.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct CurlRun {
  int exit_code = -1;
  std::string body;
  std::string version_and_status;  // "2 200"
};

// curl speaking HTTP/2 with prior knowledge; the last line of its output is its version and status.
#ifndef _WIN32
CurlRun curl_h2(const std::string& url, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-sS", "--http2-prior-knowledge",           "--max-time", "10",
                                   "-w",  "\n%{http_version} %{response_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto run = platform::testing::run_program("/usr/bin/curl", args);
  CurlRun out;
  out.exit_code = run.exit_code;
  const auto cut = run.out.rfind('\n');
  out.body = cut == std::string::npos ? run.out : run.out.substr(0, cut);
  out.version_and_status = cut == std::string::npos ? "" : run.out.substr(cut + 1);
  return out;
}
#else
// Windows has no curl program: the library it is made of, in this process, set as the program
// sets it for the arguments the tests use; the exit code is libcurl's result, as the program's is.
std::size_t append_to(char* data, std::size_t size, std::size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

CurlRun curl_h2(const std::string& url, std::vector<std::string> extra = {}) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  std::string output, posted, ignored_headers;
  bool headers_in_output = false;
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const std::string& argument = extra[i];
    if (argument == "--data-binary" && i + 1 < extra.size()) {
      posted = extra[++i];
      if (posted.starts_with('@')) {
        std::ifstream file(std::filesystem::path(posted.substr(1)), std::ios::binary);
        posted.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      }
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(posted.size()));
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, posted.data());
    } else if (argument == "-H" && i + 1 < extra.size()) {
      headers.reset(curl_slist_append(headers.release(), extra[++i].c_str()));
    } else if (argument == "-I") {
      curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
      headers_in_output = true;
    } else if (argument == "-D" && i + 1 < extra.size() && extra[i + 1] == "-") {
      ++i;
      headers_in_output = true;
    } else if (argument != "-N") {  // -N: the program's own output buffer, which has no match here
      ADD_FAILURE() << "no in-process form of curl's " << argument;
    }
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &output);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, append_to);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, headers_in_output ? &output : &ignored_headers);
  CurlRun out;
  out.exit_code = static_cast<int>(curl_easy_perform(curl.get()));
  long status = 0, version = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl.get(), CURLINFO_HTTP_VERSION, &version);
  const std::string version_text = version == CURL_HTTP_VERSION_2_0   ? "2"
                                   : version == CURL_HTTP_VERSION_1_1 ? "1.1"
                                   : version == CURL_HTTP_VERSION_1_0 ? "1.0"
                                                                      : "0";
  out.body = output;
  out.version_and_status = version_text + " " + std::to_string(status);
  return out;
}
#endif

std::unique_ptr<BackgroundHttpServer> start(Router router, ServerOptions options = {}) {
  auto server = BackgroundHttpServer::start(std::move(options), std::move(router));
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// A HEADERS frame (END_HEADERS, and END_STREAM unless `body_follows`) of a GET or POST of
// "http://x<path>" in HPACK without Huffman coding.
std::string request_headers(std::uint32_t stream, bool post, std::string_view path,
                            bool body_follows = false) {
  std::string block = post ? "\x83\x86" : "\x82\x86";  // :method GET or POST, :scheme http
  block += "\x41\x01x";                                // :authority x
  block.push_back('\x44');                             // :path, literal value
  block.push_back(static_cast<char>(path.size()));
  block.append(path);
  return frame(0x1, body_follows ? 0x4 : 0x5, stream, block);
}

// The frames in `bytes` (whole frames only).
struct Frame {
  int type = 0;
  std::uint32_t stream = 0;
  std::string_view payload;
};
std::vector<Frame> frames(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                               (static_cast<std::uint8_t>(bytes[1]) << 8) |
                               static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    Frame f;
    f.type = static_cast<std::uint8_t>(bytes[3]);
    for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<std::uint8_t>(bytes[i]);
    f.stream &= 0x7fffffff;
    f.payload = bytes.substr(9, length);
    out.push_back(f);
    bytes.remove_prefix(9 + length);
  }
  return out;
}
std::vector<int> frame_types(std::string_view bytes) {
  std::vector<int> types;
  for (const Frame& f : frames(bytes)) types.push_back(f.type);
  return types;
}
constexpr int kHeaders = 0x1;
constexpr int kRstStream = 0x3;
constexpr int kGoaway = 0x7;
constexpr std::size_t kMiB = 1024 * 1024;

// SETTINGS with SETTINGS_INITIAL_WINDOW_SIZE 0: the server may send no DATA on any stream until
// the client opens the stream's window.
std::string zero_window_settings() {
  return frame(0x4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
}

// WINDOW_UPDATE: `stream`'s window (0: the connection's) grows by `bytes`.
std::string window_update(std::uint32_t stream, std::uint32_t bytes) {
  std::string increment;
  for (int shift = 24; shift >= 0; shift -= 8)
    increment.push_back(static_cast<char>((bytes >> shift) & 0xff));
  return frame(0x8, 0, stream, increment);
}

// The RST_STREAM frames in `bytes`, by stream, with their error code.
std::map<std::uint32_t, std::uint32_t> resets_in(std::string_view bytes) {
  std::map<std::uint32_t, std::uint32_t> resets;
  for (const Frame& f : frames(bytes)) {
    if (f.type != kRstStream || f.payload.size() != 4) continue;
    std::uint32_t code = 0;
    for (const char c : f.payload) code = (code << 8) | static_cast<std::uint8_t>(c);
    resets[f.stream] = code;
  }
  return resets;
}

// Reads what the server sends on `socket` until `done(received)` holds, the server closes or
// `limit` passes.
std::string read_until(tcp::socket& socket, const std::function<bool(std::string_view)>& done,
                       Clock::duration limit) {
  std::string received;
  std::array<char, 4096> chunk{};
  socket.non_blocking(true);
  const auto began = Clock::now();
  while (!done(received) && Clock::now() - began < limit) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    if (ec) break;
    received.append(chunk.data(), n);
  }
  return received;
}

Router streaming_router(std::atomic<int>* failed_writes = nullptr,
                        std::atomic<bool>* events_started = nullptr) {
  Router router;
  router.add("*", "/health", [](const ServerRequest& r) {
    return ServerResponse::json(200, "{\"path\":\"" + r.path + "\",\"query\":\"" + r.query +
                                         "\",\"host\":\"" + std::string(r.header("host").value_or("")) +
                                         "\"}");
  });
  router.add("POST", "/echo",
             [](const ServerRequest& r) { return ServerResponse::text(200, "got " + r.body); });
  router.add("*", "/shared",
             [shared = std::make_shared<const std::string>("shared bytes")](const ServerRequest&) {
               ServerResponse response;
               response.shared_body = shared;
               return response;
             });
  router.add_async("GET", "/events",
                   [events_started](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     if (events_started != nullptr) events_started->store(true);
                     Headers headers{{"Content-Type", "text/event-stream"}, {"Connection", "keep-alive"}};
                     if (!(co_await w.begin_chunked(200, std::move(headers)))) co_return;
                     for (const char* event : {"data: one\n\n", "data: two\n\n", "data: three\n\n"}) {
                       if (!(co_await w.write_chunk(event))) co_return;
                       co_await sleep_for(20ms);
                     }
                     const Status ended = co_await w.end_chunked();
                     (void)ended;
                   });
  router.add_async("GET", "/cut", [](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
    Headers headers{{"Content-Type", "text/event-stream"}};
    if (!(co_await w.begin_chunked(200, std::move(headers)))) co_return;
    const Status written = co_await w.write_chunk("data: partial\n\n");
    (void)written;
    w.close_connection();
  });
  // Writes until a write fails (the peer does not read) and counts that failure.
  router.add_async("GET", "/flood",
                   [failed_writes](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     if (!(co_await w.begin_chunked(200, {}))) co_return;
                     const std::string piece(16 * 1024, 'x');
                     for (int i = 0; i < 4096; ++i) {
                       if (!(co_await w.write_chunk(piece))) {
                         if (failed_writes != nullptr) failed_writes->fetch_add(1);
                         co_return;
                       }
                     }
                   });
  return router;
}

TEST(Http2ServerTest, CurlWithPriorKnowledgeGetsWholeAndStreamedAnswers) {
  auto server = start(streaming_router());
  ASSERT_NE(server, nullptr);

  auto health = curl_h2(server->base_url() + "/health?x=1");
  EXPECT_EQ(health.exit_code, 0);
  EXPECT_EQ(health.version_and_status, "2 200");
  EXPECT_EQ(health.body,
            R"({"path":"/health","query":"x=1","host":"127.0.0.1:)" + std::to_string(server->port()) + "\"}");

  auto echo = curl_h2(server->base_url() + "/echo", {"--data-binary", "hello h2"});
  EXPECT_EQ(echo.version_and_status, "2 200");
  EXPECT_EQ(echo.body, "got hello h2");

  auto events = curl_h2(server->base_url() + "/events", {"-N", "-D", "-"});
  EXPECT_EQ(events.exit_code, 0);
  EXPECT_EQ(events.version_and_status, "2 200");
  // The answer's connection-specific header is not sent over HTTP/2 (curl refuses such answers).
  EXPECT_EQ(events.body.find("connection:"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("content-type: text/event-stream"), std::string::npos) << events.body;
  EXPECT_NE(events.body.find("data: one\n\ndata: two\n\ndata: three\n\n"), std::string::npos) << events.body;

  auto missing = curl_h2(server->base_url() + "/nowhere");
  EXPECT_EQ(missing.version_and_status, "2 404");
  auto wrong_method = curl_h2(server->base_url() + "/echo");
  EXPECT_EQ(wrong_method.version_and_status, "2 405");

  // HEAD: the length of the answer, no body.
  auto head = curl_h2(server->base_url() + "/health", {"-I"});
  EXPECT_EQ(head.version_and_status, "2 200");
  EXPECT_NE(head.body.find("content-length: "), std::string::npos) << head.body;

  // A body shared by every answer, whole and as its length.
  EXPECT_EQ(curl_h2(server->base_url() + "/shared").body, "shared bytes");
  auto shared_head = curl_h2(server->base_url() + "/shared", {"-I"});
  EXPECT_NE(shared_head.body.find("content-length: 12\r\n"), std::string::npos) << shared_head.body;

  // A stream cut off by its handler is reset: curl reports the error instead of a whole answer.
  auto cut = curl_h2(server->base_url() + "/cut");
  EXPECT_NE(cut.exit_code, 0);
}

TEST(Http2ServerTest, SizeLimitsAnswerAsOnHttp1) {
  platform::testing::TempFolder folder;
  ServerOptions options;
  options.max_body_bytes = 1024;
  options.max_header_bytes = 2048;
  auto server = start(streaming_router(), options);
  ASSERT_NE(server, nullptr);

  const auto big = folder.path() / "big";
  std::ofstream(big, std::ios::binary) << std::string(300 * 1024, 'b');
  auto too_big = curl_h2(server->base_url() + "/echo", {"--data-binary", "@" + big.string()});
  EXPECT_EQ(too_big.version_and_status, "2 413");
  auto fits = curl_h2(server->base_url() + "/echo", {"--data-binary", std::string(1024, 'a')});
  EXPECT_EQ(fits.version_and_status, "2 200");

  auto long_header = curl_h2(server->base_url() + "/health", {"-H", "x-long: " + std::string(4096, 'h')});
  EXPECT_EQ(long_header.version_and_status, "2 431");
}

TEST(Http2ServerTest, MalformedFramesEndTheConnectionWithGoaway) {
  auto server = start(streaming_router());
  ASSERT_NE(server, nullptr);
  const std::string settings = frame(0x4, 0, 0, "");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      // A SETTINGS frame whose length is not a multiple of 6.
      {"bad settings length", std::string(kPreface) + frame(0x4, 0, 0, "12345")},
      // HEADERS on stream 0.
      {"headers on stream 0", std::string(kPreface) + settings + frame(0x1, 0x5, 0, "\x82")},
      // A header block HPACK cannot decode (an index beyond every table).
      {"bad header block", std::string(kPreface) + settings + frame(0x1, 0x5, 1, "\xff\xff\xff\xff\x0f")},
      // DATA on a stream never opened.
      {"data on idle stream", std::string(kPreface) + settings + frame(0x0, 0x1, 3, "abc")},
  };
  for (const auto& c : cases) {
    auto outcome = raw_exchange(server->port(), c.bytes, 5s);
    EXPECT_TRUE(outcome.closed_by_server) << c.name;
    const auto types = frame_types(outcome.received);
    EXPECT_NE(std::find(types.begin(), types.end(), kGoaway), types.end()) << c.name;
  }
  // The server goes on serving.
  EXPECT_EQ(curl_h2(server->base_url() + "/health").version_and_status, "2 200");
}

TEST(Http2ServerTest, NearlyThePrefaceIsReadAsHttp1AndRefused) {
  auto server = start(streaming_router());
  ASSERT_NE(server, nullptr);
  auto outcome = raw_exchange(server->port(), "PRI * HTTP/2.0\r\n\r\nXM\r\n\r\n", 5s);
  EXPECT_EQ(outcome.received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << outcome.received;
  EXPECT_TRUE(outcome.closed_by_server);
}

TEST(Http2ServerTest, AHeadCheckAnswersBeforeTheBodyThenResetsTheStream) {
  std::atomic<int> handled{0};
  Router router = streaming_router();
  router.add("POST", "/refused", [&handled](const ServerRequest&) {
    handled.fetch_add(1);
    return ServerResponse::text(200, "handled");
  });
  router.set_head_check([](const ServerRequest& head) -> std::optional<ServerResponse> {
    if (head.path != "/refused") return std::nullopt;
    return ServerResponse::text(403, "refused");
  });
  ServerOptions options;
  options.head_timeout = 500ms;
  options.body_timeout = 500ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  // The body never comes: the answer (HEADERS, DATA) arrives anyway, then RST_STREAM (NO_ERROR)
  // tells the client to stop sending.
  auto refused = raw_exchange(server->port(),
                              std::string(kPreface) + frame(0x4, 0, 0, "") +
                                  request_headers(1, true, "/refused", true) + frame(0x0, 0, 1, "some"),
                              5s);
  std::vector<int> types;
  std::string no_error;
  for (const Frame& f : frames(refused.received)) {
    if (f.stream != 1) continue;
    types.push_back(f.type);
    if (f.type == 0x3) no_error = std::string(f.payload);
  }
  EXPECT_EQ(types, (std::vector<int>{0x1, 0x0, 0x3}));
  EXPECT_EQ(no_error, std::string(4, '\0'));
  EXPECT_NE(refused.received.find("refused"), std::string::npos);
  EXPECT_EQ(handled.load(), 0);

  // Requests the check lets through are served as usual.
  auto allowed = curl_h2(server->base_url() + "/echo", {"--data-binary", "abc"});
  EXPECT_EQ(allowed.body, "got abc");
  EXPECT_EQ(allowed.version_and_status, "2 200");
}

TEST(Http2ServerTest, IdleConnectionsAndUnfinishedRequestsAreBounded) {
  ServerOptions options;
  options.head_timeout = 200ms;
  options.body_timeout = 200ms;
  auto server = start(streaming_router(), options);
  ASSERT_NE(server, nullptr);
  const std::string settings = frame(0x4, 0, 0, "");

  // No stream at all: GOAWAY and closed after the head time-out.
  auto idle = raw_exchange(server->port(), std::string(kPreface) + settings, 5s);
  EXPECT_TRUE(idle.closed_by_server);
  EXPECT_GE(idle.elapsed, 200ms);
  EXPECT_LT(idle.elapsed, 3s);
  auto idle_types = frame_types(idle.received);
  EXPECT_NE(std::find(idle_types.begin(), idle_types.end(), kGoaway), idle_types.end());

  // A request whose body never ends: its stream is reset (RST_STREAM), then the idle connection
  // is closed.
  auto unfinished = raw_exchange(
      server->port(), std::string(kPreface) + settings + request_headers(1, true, "/echo", true), 5s);
  EXPECT_TRUE(unfinished.closed_by_server);
  auto types = frame_types(unfinished.received);
  EXPECT_NE(std::find(types.begin(), types.end(), 0x3), types.end());  // RST_STREAM
  EXPECT_NE(std::find(types.begin(), types.end(), kGoaway), types.end());
}

// A header block that never ends, or that names far more than it carries: nghttp2 ends the
// connection after a few CONTINUATION frames and refuses a field over 64 KiB, and the server
// keeps no more of a request's fields than the header limit; memory stays bounded throughout.
TEST(Http2ServerTest, HeaderBlocksThatNeverEndOrExplodeStayBounded) {
  auto server = start(streaming_router());
  ASSERT_NE(server, nullptr);
  const std::string opening = std::string(kPreface) + frame(0x4, 0, 0, "");
  // The pseudo-headers of a GET of "/health", then fields without END_HEADERS.
  const std::string pseudo = "\x82\x86\x41\x01x\x44\x07/health";
  std::string small_fields;  // literal fields "a: b" without indexing, a frame's worth
  while (small_fields.size() + 5 <= 16'000)
    small_fields += std::string(
        "\x00\x01"
        "a\x01"
        "b",
        5);
  // One 4000-byte field into the dynamic table, then one-byte references to it: 12,000 of them
  // (the rest of the frame) name 48 MB of fields.
  std::string bomb = pseudo + "\x40\x01y\x7f\xa1\x1e" + std::string(4000, 'v') + std::string(12'000, '\xbe');
  constexpr std::uint64_t kEndless = 32u * 1024 * 1024;
  struct Case {
    std::string name;
    testkit::LoopbackStream stream;
    int answer_type;   // a frame type that must come back
    std::string text;  // and what it must say, if anything
  };
  const std::vector<Case> cases = {
      {"CONTINUATION frames that never end the block",
       {opening + frame(0x1, 0x1, 1, pseudo), frame(0x9, 0x0, 1, small_fields), kEndless, "", true},
       kGoaway,
       ""},
      {"a field announced longer than 64 KiB",
       {opening + frame(0x1, 0x1, 1, pseudo + "\x00\x01z\x7f\xff\xff\xff\x07"),
        frame(0x9, 0x0, 1, std::string(16'000, 'z')), kEndless, "", true},
       kGoaway,
       ""},
      {"references that name 48 MB of fields",
       {opening + frame(0x1, 0x5, 1, bomb), "", 0, "", true},
       0x1,
       "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [outcome, grown] = testkit::with_heap_peak(
        [&] { return testkit::stream_to_loopback(server->port(), c.stream, 10'000ms); });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->closed_by_server);
    const auto types = frame_types(outcome->received);
    EXPECT_NE(std::find(types.begin(), types.end(), c.answer_type), types.end());
    EXPECT_NE(outcome->received.find(c.text), std::string::npos);
    EXPECT_LT(grown, 4u * 1024 * 1024) << "sent " << outcome->sent << " bytes";
  }
}

// As on HTTP/1.1, the router's body refusal answers a body over the limit (once the request has
// ended) and one that stops short (once the body's deadline has passed, then the stream is reset).
TEST(Http2ServerTest, BodiesThatCannotBeReadWholeGetTheRoutersRefusal) {
  Router router = streaming_router();
  router.set_body_refusal(
      [](const ServerRequest&, BodyFault fault, const std::string& detail) -> std::optional<ServerResponse> {
        return ServerResponse::text(
            413, std::string(fault == BodyFault::too_large ? "too large: " : "incomplete: ") + detail);
      });
  ServerOptions options;
  options.max_body_bytes = 100;
  options.body_timeout = 300ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);
  const std::string opening = std::string(kPreface) + frame(0x4, 0, 0, "");

  const auto large =
      raw_exchange(server->port(),
                   opening + request_headers(1, true, "/echo", true) +
                       frame(0x0, 0x0, 1, std::string(80, 'a')) + frame(0x0, 0x1, 1, std::string(80, 'b')),
                   3s);
  EXPECT_NE(large.received.find("too large: the body exceeds the limit of 100 bytes"), std::string::npos);

  const auto stalled = raw_exchange(
      server->port(), opening + request_headers(1, true, "/echo", true) + frame(0x0, 0x0, 1, "abc"), 3s);
  EXPECT_NE(stalled.received.find("incomplete: the body did not arrive within 300 ms"), std::string::npos);
  std::vector<int> types;
  for (const Frame& f : frames(stalled.received)) {
    if (f.stream == 1) types.push_back(f.type);
  }
  EXPECT_EQ(types, (std::vector<int>{0x1, 0x0, 0x3}));  // HEADERS, DATA, RST_STREAM
}

TEST(Http2ServerTest, AStreamNobodyReadsHoldsItsHandlerBackUntilTheWriteTimeOut) {
  std::atomic<int> failed_writes{0};
  ServerOptions options;
  options.write_timeout = 300ms;
  options.head_timeout = 5s;
  auto server = start(streaming_router(&failed_writes), options);
  ASSERT_NE(server, nullptr);
  // The client never opens its window (64 KiB) again: without the hold, the handler's 64 MiB
  // would all be accepted into memory at once.
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket, asio::buffer(std::string(kPreface) + frame(0x4, 0, 0, "") +
                                   request_headers(1, false, "/flood")));
  const auto started = Clock::now();
  while (failed_writes.load() == 0 && Clock::now() - started < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(failed_writes.load(), 1);
  EXPECT_GE(Clock::now() - started, 300ms);
}

TEST(Http2ServerTest, ResetStreamsDoNotLetTheHandlersOutgrowTheStreamLimit) {
  std::atomic<int> started{0};
  Router router;
  router.add_async("GET", "/slow",
                   [&started](const ServerRequest&, ResponseWriter&) -> asio::awaitable<void> {
                     started.fetch_add(1);
                     co_await sleep_for(30s);  // cancelled when the connection ends
                   });
  ServerOptions options;
  options.stop_grace = 100ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  // Each request is reset by the client at once, so the session's limit of 64 open streams
  // never holds it back; its handler goes on all the same.
  constexpr std::uint32_t kRequests = 80;
  std::string bytes = std::string(kPreface) + frame(0x4, 0, 0, "");
  for (std::uint32_t i = 0; i < kRequests; ++i) {
    const std::uint32_t id = 2 * i + 1;
    bytes += request_headers(id, false, "/slow");
    bytes += frame(0x3, 0, id, std::string("\0\0\0\x08", 4));  // RST_STREAM, CANCEL
  }
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket, asio::buffer(bytes));

  // The request that would start a 65th handler is refused (RST_STREAM, REFUSED_STREAM).
  constexpr std::uint32_t first_refused = 2 * 64 + 1;
  const auto refused = [](std::string_view received) {
    for (const Frame& f : frames(received)) {
      if (f.type == 0x3 && f.stream == first_refused && f.payload == std::string_view("\0\0\0\x07", 4))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(refused(read_until(socket, refused, 5s)));
  EXPECT_LE(started.load(), 64);

  // The client leaves: every handler is cancelled, those of reset streams too, and the connection
  // ends at once instead of waiting for them.
  socket.close();
  const auto left = Clock::now();
  while (server->server().connection_count() > 0 && Clock::now() - left < 5s)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->server().connection_count(), 0u);
}

// A handler may finish without ever waiting: its answer has no body, or the client reset its
// stream before it ran. The session may then have let go of the stream before the task that ran
// the handler has ended; the connection goes on serving.
TEST(Http2ServerTest, HandlersThatFinishWithoutWaitingLeaveTheConnectionServing) {
  std::atomic<int> handled{0};
  Router router;
  router.add("GET", "/empty", [&handled](const ServerRequest&) {
    handled.fetch_add(1);
    ServerResponse response;
    response.status = 204;
    return response;
  });
  router.add("GET", "/health", [](const ServerRequest&) { return ServerResponse::text(200, "fine"); });
  auto server = start(std::move(router));
  ASSERT_NE(server, nullptr);

  struct Case {
    const char* name;
    bool reset_by_client;
  };
  for (const Case& c :
       {Case{"answered at once without a body", false}, Case{"reset before the handler ran", true}}) {
    SCOPED_TRACE(c.name);
    handled.store(0);
    constexpr std::uint32_t kRequests = 32;
    std::string bytes = std::string(kPreface) + frame(0x4, 0, 0, "");
    for (std::uint32_t i = 0; i < kRequests; ++i) {
      const std::uint32_t id = 2 * i + 1;
      bytes += request_headers(id, false, "/empty");
      if (c.reset_by_client) bytes += frame(0x3, 0, id, std::string("\0\0\0\x08", 4));  // RST_STREAM, CANCEL
    }
    const std::uint32_t last = 2 * kRequests + 1;
    bytes += request_headers(last, false, "/health");

    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(socket, asio::buffer(bytes));
    // The streams whose HEADERS came.
    const auto answered_in = [](std::string_view received) {
      std::set<std::uint32_t> streams;
      for (const Frame& f : frames(received)) {
        if (f.type == 0x1) streams.insert(f.stream);
      }
      return streams;
    };
    const auto all_done = [&](std::string_view received) {
      return answered_in(received).contains(last) && handled.load() == static_cast<int>(kRequests);
    };
    const std::set<std::uint32_t> answered = answered_in(read_until(socket, all_done, 5s));
    EXPECT_TRUE(answered.contains(last));
    EXPECT_EQ(handled.load(), static_cast<int>(kRequests));
    if (!c.reset_by_client) {
      EXPECT_EQ(answered.size(), kRequests + 1);
    }
  }
}

TEST(Http2ServerTest, StopLetsStreamsFinishThenCloses) {
  ServerOptions options;
  options.stop_grace = 2s;
  std::atomic<bool> events_started{false};
  auto server = start(streaming_router(nullptr, &events_started), options);
  ASSERT_NE(server, nullptr);
  std::thread client([&] {
    auto events = curl_h2(server->base_url() + "/events");
    EXPECT_EQ(events.exit_code, 0);
    EXPECT_EQ(events.body, "data: one\n\ndata: two\n\ndata: three\n\n");
  });
  for (int i = 0; i < 2500 && !events_started.load(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(events_started.load());
  const auto started = Clock::now();
  server->stop();
  client.join();
  EXPECT_LT(Clock::now() - started, 1500ms);
  EXPECT_EQ(server->server().connection_count(), 0u);
}

// HTTP/2 connections that make no progress fill the server to its cap: each asked for an answer
// and keeps the stream's window at zero, or leaves its header block unfinished. Real requests on
// HTTP/1.1 and HTTP/2 still get in and are answered: the oldest of those connections makes room,
// as a silent HTTP/1.1 connection does. (Before, a connection with a stream counted as busy
// however long its answer waited, and every newcomer at the cap was closed.)
TEST(Http2ServerTest, ConnectionsThatMakeNoProgressGiveWayToRealRequests) {
  constexpr std::size_t kCap = 32;
  constexpr std::size_t kCrowd = 3 * kCap;
  const std::uint64_t limit = platform::testing::raise_open_file_limit(2 * kCrowd + 256);
  if (limit < 2 * kCrowd + 256) GTEST_SKIP() << "the open-file limit (" << limit << ") is too low";
  ServerOptions options;
  options.max_connections = kCap;
  // Far longer than the test: only making room lets the requests in.
  options.head_timeout = 60s;
  options.write_timeout = 60s;
  options.window_stall_timeout = 60s;
  auto server = start(streaming_router(), options);
  ASSERT_NE(server, nullptr);

  struct Case {
    std::string name;
    std::string sent;
    bool answer_begins;  // the server's HEADERS come (the answer then waits on the window)
  };
  const std::vector<Case> cases = {
      {"an answer waiting on a window kept at zero",
       std::string(kPreface) + zero_window_settings() + request_headers(1, false, "/health"), true},
      // HEADERS (END_STREAM) without END_HEADERS, and no CONTINUATION.
      {"a header block that never ends",
       std::string(kPreface) + frame(0x4, 0, 0, "") + frame(0x1, 0x1, 1, "\x82\x86\x41\x01x\x44\x07/health"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    std::vector<tcp::socket> crowd;
    for (std::size_t i = 0; i < kCrowd; ++i) {
      tcp::socket& socket = crowd.emplace_back(context);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
      asio::write(socket, asio::buffer(c.sent));
    }
    for (int i = 0; i < 500 && server->server().connection_count() != kCap; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->server().connection_count(), kCap);
    if (c.answer_begins) {
      // The answers the newest of the crowd asked for have begun and wait on the window.
      const auto answered = [](std::string_view received) {
        for (const Frame& f : frames(received)) {
          if (f.type == kHeaders && f.stream == 1) return true;
        }
        return false;
      };
      EXPECT_TRUE(answered(read_until(crowd.back(), answered, 5s)));
    }

    const auto http1 =
        raw_exchange(server->port(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 20s);
    EXPECT_NE(http1.received.find("\"path\":\"/health\""), std::string::npos) << http1.received;
    // Answered long before any time-out could have freed a place.
    EXPECT_LT(http1.elapsed, 10s);
    const auto started = Clock::now();
    const auto http2 = curl_h2(server->base_url() + "/health");
    EXPECT_EQ(http2.version_and_status, "2 200");
    EXPECT_LT(Clock::now() - started, 10s);

    crowd.clear();
    for (int i = 0; i < 500 && server->server().connection_count() > 0; ++i)
      std::this_thread::sleep_for(10ms);
  }
}

// An answer that waits on a window the client keeps at zero holds its stream until the stall
// time-out, then the stream is reset (CANCEL) and the connection goes on. A client that opens the
// window a little at a time, each time well within the time-out, gets its whole answer however
// long the answer takes in all.
TEST(Http2ServerTest, AnAnswerWaitingOnAClosedWindowIsResetAfterTheStallTimeOut) {
  constexpr std::size_t kBody = 32 * 1024;
  constexpr std::uint32_t kOpening = 2 * 1024;
  Router router = streaming_router();
  router.add("GET", "/big",
             [](const ServerRequest&) { return ServerResponse::text(200, std::string(kBody, 'b')); });
  ServerOptions options;
  options.window_stall_timeout = 2s;
  options.write_timeout = 60s;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  struct Case {
    std::string name;
    std::string path;
    bool opens_window;
  };
  for (const Case& c : {Case{"a window kept at zero", "/health", false},
                        Case{"a window opened a little at a time", "/big", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    tcp::socket socket(context);
    const auto started = Clock::now();
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(socket, asio::buffer(std::string(kPreface) + zero_window_settings() +
                                     request_headers(1, false, c.path)));
    std::string received;
    std::size_t data_bytes = 0;
    bool ended = false;
    while (!ended && !resets_in(received).contains(1) && Clock::now() - started < 10s) {
      received += read_until(
          socket, [](std::string_view) { return false; }, 30ms);
      data_bytes = 0;
      for (const Frame& f : frames(received)) {
        if (f.type == 0x0 && f.stream == 1) data_bytes += f.payload.size();
      }
      ended = data_bytes == kBody;
      if (c.opens_window && !ended) asio::write(socket, asio::buffer(window_update(1, kOpening)));
    }
    const auto resets = resets_in(received);
    if (c.opens_window) {
      EXPECT_EQ(data_bytes, kBody);
      EXPECT_FALSE(resets.contains(1));
    } else {
      ASSERT_TRUE(resets.contains(1));
      EXPECT_EQ(resets.at(1), 0x8u);  // CANCEL
      EXPECT_GE(Clock::now() - started, options.window_stall_timeout);
      EXPECT_EQ(data_bytes, 0u);
      // The connection is still open: it serves the next request.
      asio::write(socket, asio::buffer(request_headers(3, false, "/health") + window_update(3, 1024)));
      const auto answered = [](std::string_view bytes) {
        for (const Frame& f : frames(bytes)) {
          if (f.type == 0x0 && f.stream == 3) return true;
        }
        return false;
      };
      EXPECT_TRUE(answered(read_until(socket, answered, 5s)));
    }
  }
}

// Each of many connections asks for 64 answers at a window of zero. A shared body is held by no
// stream: its answers all begin and the server's memory does not grow by a copy per stream. Answers
// of their own hold bytes: once a connection holds kMaxUnsentBytes of them, its further requests
// are refused (REFUSED_STREAM) instead of being answered into memory. (Before, every stream held
// its own copy: 64 × 256 KiB per connection.) Closing the connections gives it all back.
TEST(Http2ServerTest, ZeroWindowStreamsHoldNoCopyOfASharedBodyAndFewOwnBytes) {
  constexpr std::size_t kBody = 256 * 1024;
  constexpr std::size_t kConnections = 8;
  constexpr std::uint32_t kStreams = 64;
  const SharedBody shared = std::make_shared<const std::string>(kBody, 's');
  Router router;
  router.add("GET", "/shared", [shared](const ServerRequest&) {
    ServerResponse response;
    response.shared_body = shared;
    return response;
  });
  router.add("GET", "/own",
             [](const ServerRequest&) { return ServerResponse::text(200, std::string(kBody, 'o')); });
  ServerOptions options;
  options.window_stall_timeout = 60s;
  options.write_timeout = 60s;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  struct Case {
    std::string path;
    bool some_refused;
  };
  for (const Case& c : {Case{"/shared", false}, Case{"/own", true}}) {
    SCOPED_TRACE(c.path);
    const std::size_t before = testkit::heap_in_use();
    std::size_t grown = 0;
    std::size_t refused = 0;
    {
      testkit::HeapPeakScope scope;
      std::string requests = std::string(kPreface) + zero_window_settings();
      for (std::uint32_t i = 0; i < kStreams; ++i) requests += request_headers(2 * i + 1, false, c.path);
      asio::io_context context;
      std::vector<tcp::socket> sockets;
      for (std::size_t i = 0; i < kConnections; ++i) {
        tcp::socket& socket = sockets.emplace_back(context);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        asio::write(socket, asio::buffer(requests));
      }
      // Every stream is answered (HEADERS) or refused (RST_STREAM).
      const auto settled = [](std::string_view received) {
        std::set<std::uint32_t> streams;
        for (const Frame& f : frames(received)) {
          if ((f.type == kHeaders || f.type == kRstStream) && f.stream % 2 == 1) streams.insert(f.stream);
        }
        return streams.size() == kStreams;
      };
      for (tcp::socket& socket : sockets) {
        const std::string received = read_until(socket, settled, 10s);
        EXPECT_TRUE(settled(received));
        for (const auto& [stream, code] : resets_in(received)) {
          EXPECT_EQ(code, 0x7u) << "stream " << stream;  // REFUSED_STREAM
          ++refused;
        }
      }
      grown = scope.peak_above_start();
    }
    EXPECT_EQ(refused > 0, c.some_refused) << refused << " refused";
    // A few KiB for each stream itself and, for answers of their own, about kMaxUnsentBytes (1 MiB)
    // and one answer per connection; a copy per stream would be 128 MiB.
    EXPECT_LT(grown, 16 * kMiB);
    for (int i = 0; i < 500 && server->server().connection_count() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->server().connection_count(), 0u);
    EXPECT_LT(static_cast<std::ptrdiff_t>(testkit::heap_in_use() - before),
              static_cast<std::ptrdiff_t>(kMiB));
  }
}

}  // namespace
}  // namespace corvane::net
