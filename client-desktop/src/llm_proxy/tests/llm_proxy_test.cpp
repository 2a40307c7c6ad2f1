// The proxy end to end: a real listener on an ephemeral port in front of the fake model gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/async_runtime.h"
#include "base/json.h"
#include "files/app_data_dir.h"
#include "llm_proxy/llm_proxy_commands.h"
#include "llm_proxy/llm_proxy_service.h"
#include "log_capture.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#ifndef _WIN32
#include "platform/testing/forked_child.h"
#endif
#include "platform/testing/open_file_limit.h"
#include "platform/testing/program_run.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#ifdef _WIN32
#include "platform/testing/scoped_registry.h"
#endif
#include "platform/testing/temp_folder.h"
#include "platform/testing/wine.h"
#include "testkit/fake_model_gateway.h"
#include "testkit/fake_provisioning_api.h"
#include "testkit/heap_usage.h"
#include "testkit/loopback_stream.h"
#include "testkit/scripted_peer.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using helper::dns::testing::LogCapture;
using testkit::GatewayFailure;

// Carries a coroutine's result to a thread that blocks outside the runtime: the value of `work` is
// stored in `done` on the runtime's side. `done` is a bare pointer, so the promise must outlive
// the coroutine; run_on_runtime sees to that by waiting in the frame that owns it.
template <typename T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::promise<T>* done) {
  done->set_value(co_await std::move(work));
}

// Runs the work on the client's runtime (where the proxy's tasks run) and waits for its result.
template <typename T>
T run_on_runtime(asio::awaitable<T> work) {
  // The promise stays on this frame while the coroutine runs detached, and the blocking get() is
  // what keeps the frame alive until the value is in. Call it from the test's thread, not from a
  // task on the runtime, because the caller is held for the whole run.
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(shared_runtime().executor(), deliver(std::move(work), &done), asio::detached);
  return result.get();
}

// Replaces token and expiry as one record under the cell's lock, so a proxy task reading the cell
// meanwhile cannot pair a new token with an old expiry. `expires_at` is in Unix seconds; a value
// equal to the current second already counts as not usable, which the recovery tests rely on.
void put_token(const TokenCell& cell, std::string token, std::int64_t expires_at) {
  auto guard = cell->lock();
  **guard = TokenRecord{std::move(token), expires_at};
}

// Fixture with a fake gateway, two token cells and a temporary data folder. SetUp prepares the
// surroundings but starts no proxy: a test calls start_proxy itself, after changing the gateway
// variable if it needs another peer, and then talks to the listener through call() or raw sockets.
// The proxy runs in this process, so a test can also reach into `state_` directly.
class LlmProxyTest : public ::testing::Test {
 protected:
  // The gateway comes first because its URL goes into the environment. APPDATA and the machine
  // root point into the temporary folder, which keeps the capability file away from the real
  // user's data. Both tokens last an hour, so expiry plays no part unless a test overwrites a
  // cell.
  void SetUp() override {
    gateway_ = testkit::FakeModelGateway::start();
    ASSERT_NE(gateway_, nullptr);
    env_.set("APPDATA", data_.path().string());
    env_.set("CORVANE_MACHINE_ROOT", (data_.path() / "machine").string());
    // The slash at the end is deliberate: the base URL has to be trimmed before a route is
    // appended, and the forwarding test checks that the gateway sees "/v1/chat/completions" and
    // not a doubled slash.
    env_.set(std::string(kLlmGatewayUrlVariable), gateway_->base_url() + "/");
    primary_ = make_token_cell();
    model_ = make_token_cell();
    put_token(primary_, "primary-token", unix_now_seconds() + 3600);
    put_token(model_, "model-token", unix_now_seconds() + 3600);
  }

  // Creates a state, starts the listener and waits until it serves. It can be called again in one
  // test after the old listener was stopped; `state_` and `capability_` then describe the new
  // proxy. Call it after setting the gateway variable.
  void start_proxy(LlmProxyConfig config = {}) {
    config.port = 0;
    // The caps can only shorten a time-out: 300 ms given by a test stays 300 ms, while a longer
    // default becomes 3 s so that a stall fails quickly. A test that needs more must write to
    // `state_->config` after this function, as the test with 200 streams does.
    config.header_timeout = std::min(config.header_timeout, std::chrono::milliseconds(3000));
    config.stream_idle_timeout = std::min(config.stream_idle_timeout, std::chrono::milliseconds(3000));
    state_ = init_llm_proxy_state(primary_, model_,
                                  make_settings_cell(AppSettings{"http://provision.test", "corp"}), config);
    // Stands in for the call to the provisioning service. The number in the answer tells a first
    // fetch ("assertion-1") from a later one, and 300 s of validity is well past the 30 s renewal
    // margin, so an answer can be reused within a test. It must be set before the start, so that
    // no request meets the real fetch.
    state_->fetch_device_assertion =
        [this](std::string token,
               std::uint64_t) -> asio::awaitable<std::variant<DeviceAssertionAnswer, LlmProxyError>> {
      ++assertion_fetches_;
      EXPECT_EQ(token, "primary-token");
      co_return DeviceAssertionAnswer{"assertion-" + std::to_string(assertion_fetches_.load()),
                                      unix_now_seconds() + 300};
    };
    start_llm_proxy_once(state_);
    // The listener is bound in the background, so the status is polled for up to 500 x 10 ms = 5
    // s. The port and the capability are read after this point, when they are known to be filled
    // in.
    for (int i = 0; i < 500 && !llm_proxy_status(*state_).running; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(llm_proxy_status(*state_).running) << llm_proxy_status(*state_).error.value_or("");
    capability_ = llm_proxy_status(*state_).local_capability;
  }

  // Both checks are needed: some tests never create a proxy, one releases its state itself, and
  // SetUp may have failed before a gateway existed. The proxy's listener goes first, so the
  // gateway does not vanish under a proxy that still accepts requests.
  void TearDown() override {
    if (state_) stop_llm_proxy_listener(*state_);
    if (gateway_) gateway_->server().stop();
  }

  // Reads the bound port at the moment of the call, since port 0 in the configuration lets the
  // system choose and a restarted listener may get a different one. It needs a `state_` whose
  // listener has been bound.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(state_->bound_port.load()) + std::string(path);
  }

  // Sends one blocking request with a client of its own, so no connection is shared between calls.
  // Without `auth` no Authorization field is sent at all, which differs from sending a wrong one.
  // A non-empty body brings the JSON content type. An answer cut off midway comes back as a failed
  // Result, and the stream tests use that to recognise a broken relay.
  Result<net::HttpResponse> call(std::string method, std::string_view path, std::optional<std::string> auth,
                                 std::string body = {}, net::Headers extra = {}) const {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = url(path);
    request.headers = std::move(extra);
    if (auth) request.headers.add("Authorization", *auth);
    if (!body.empty()) {
      request.headers.add("Content-Type", "application/json");
      request.body = std::move(body);
    }
    net::ClientOptions options;
    options.timeout = 20s;
    return net::HttpClient(options).send(request);
  }

  std::optional<std::string> bearer() const { return "Bearer " + capability_; }

  // The order of these members matters when the fixture is destroyed, which happens from the
  // bottom up: the state's reference goes before the gateway, and the environment is put back
  // before the temporary folder it points into is removed.
  platform::testing::ScopedObjectNamespace namespace_;
  platform::testing::TempFolder data_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<testkit::FakeModelGateway> gateway_;
  TokenCell primary_;
  TokenCell model_;
  std::shared_ptr<LlmProxyState> state_;
  std::string capability_;
  // Counted from the proxy's tasks on the client's runtime, not from the test's thread, hence
  // atomic.
  std::atomic<int> assertion_fetches_{0};
};

// Builds the exact bytes of a proxy error, for comparison as text and not as parsed JSON, so
// member order and spacing are checked too. Code "A" with message "b" gives
// {"error":{"code":"A","message":"b","type":"corvane_link_error"}}. Nothing is escaped: neither
// argument may contain a quote or a backslash.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","type":"corvane_link_error"}})";
}

// "/health" is the one route here that answers without the capability, so that a program can find
// out whether the proxy is up before it holds the key.
TEST_F(LlmProxyTest, HealthAnswersEveryMethodWithoutCapability) {
  start_proxy();
  for (const char* method : {"GET", "POST", "DELETE", "PATCH"}) {
    auto reply = call(method, "/health", std::nullopt);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200) << method;
    EXPECT_EQ(reply->body, R"({"running":true,"service":"corvane-link-llm-proxy"})") << method;
  }
  // An answer to HEAD carries no body in HTTP, so the status is all there is to compare.
  auto head = call("HEAD", "/health", std::nullopt);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

// The key is judged before the path: "/nowhere" without a key gives 401, and the same kind of path
// with a key gives 404. A caller without the key therefore cannot learn which routes exist.
// Clients see these bodies, so they are compared byte for byte.
TEST_F(LlmProxyTest, CapabilityIsCheckedBeforeTheRouteWithTheExactBodies) {
  start_proxy();
  const std::string missing = error_body("LLM_LOCAL_CAPABILITY_REQUIRED", llm_messages::kCapabilityMissing);
  const std::string invalid = error_body("LLM_LOCAL_CAPABILITY_REQUIRED", llm_messages::kCapabilityInvalid);
  const std::string no_route = error_body("LLM_ROUTE_NOT_FOUND", llm_messages::kRouteNotFound);
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> auth;
    int status;
    std::string body;
  };
  // The near misses pin down how strictly the input is matched. "bearer" in lower case is not
  // recognised as the scheme, so the key counts as missing; two spaces leave a key that starts
  // with a space, so it is present but invalid. Paths are compared with case and trailing slash,
  // which also takes "/health/" out of the exemption. A wrong method on a known path is 404, not
  // 405.
  const std::vector<Case> cases = {
      {"GET", "/nowhere", std::nullopt, 401, missing},
      {"OPTIONS", "/v1/models", std::nullopt, 401, missing},
      {"GET", "/health/", std::nullopt, 401, missing},
      {"GET", "/v1/models", "bearer " + capability_, 401, missing},
      {"GET", "/v1/models", "Bearer  " + capability_, 401, invalid},
      {"GET", "/v1/models", "Bearer " + capability_ + "x", 401, invalid},
      {"GET", "/v1/models", "Bearer cvlink_wrong", 401, invalid},
      {"GET", "/v1/models/", "Bearer " + capability_, 404, no_route},
      {"GET", "/V1/models", "Bearer " + capability_, 404, no_route},
      {"POST", "/v1/models", "Bearer " + capability_, 404, no_route},
      {"GET", "/v1/chat/completions", "Bearer " + capability_, 404, no_route},
      {"GET", "/", "Bearer " + capability_, 404, no_route},
  };
  // Besides status and body, the loop checks what a local refusal leaves out: no authentication
  // challenge and no request id. The missing id separates it from an answer relayed from the
  // gateway, which does carry one.
  for (const auto& c : cases) {
    auto reply = call(c.method, c.path, c.auth);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(reply->headers.get("content-type").value_or(""), "application/json");
    EXPECT_FALSE(reply->headers.contains("www-authenticate"));
    EXPECT_FALSE(reply->headers.contains("x-request-id"));
  }
  // Proof that the refusals were decided locally: not one of the cases caused a request to the
  // gateway.
  EXPECT_TRUE(gateway_->model_requests().empty());
}

#ifndef _WIN32  // the peer is the host's curl program, which a Windows program cannot start
// curl speaking cleartext HTTP/2 with prior knowledge: its output, then a line with the HTTP
// version and the status ("2 200"), and its exit code.
std::pair<std::string, int> curl_h2(const std::string& url, std::vector<std::string> extra) {
  // The write-out format begins with a newline, so the last line is always version and status, and
  // the body is everything before the last newline, even when the body itself ends in newlines.
  // `-sS` drops the progress meter but keeps error messages, and 15 s bounds a run that would
  // hang.
  std::vector<std::string> args = {"-sS", "--http2-prior-knowledge",           "--max-time", "15",
                                   "-w",  "\n%{http_version} %{response_code}"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  auto run = platform::testing::run_program("/usr/bin/curl", args);
  return {run.out, run.exit_code};
}
#endif

// Writes `bytes` on a fresh connection and reads one answer, or what arrived when `limit` passed.
struct RawAnswer {
  // Stays false when the limit passed, when the connection closed early or when the answer could
  // not be parsed. `status` and `body` then keep their defaults, so check this flag first.
  bool complete = false;
  int status = 0;
  std::string body;
};
// Works below any HTTP client on purpose: the bytes go out exactly as given, so a test can send a
// head without its body, two Host lines or none, which a client library would correct or refuse.
RawAnswer raw_answer(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit) {
  namespace http = boost::beast::http;
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  RawAnswer answer;
  // The completion handler runs inside run_for below, on this thread, so the references it
  // captures are still alive. run_for returns as soon as the read is done, which means `limit` is
  // a ceiling and not a fixed wait.
  http::async_read(socket, buffer, response,
                   [&](boost::system::error_code ec, std::size_t) { answer.complete = !ec; });
  context.run_for(limit);
  if (answer.complete) {
    answer.status = response.result_int();
    answer.body = response.body();
  }
  return answer;
}

// The peer sends a head and then stays silent. A proxy that read the body before deciding would
// leave raw_answer incomplete after its 5 s, so `complete` is the real subject of this test. The
// third case carries the right key and is still refused, which shows that the host check applies
// to callers with the capability as well.
TEST_F(LlmProxyTest, RefusalsAnswerTheRequestHeadWithoutWaitingForTheBody) {
  start_proxy();
  const std::string port = std::to_string(state_->bound_port.load());
  struct Case {
    std::string name;
    std::string host;
    std::string authorization;  // a header line or nothing
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no key", "127.0.0.1:" + port, "", 401,
       error_body("LLM_LOCAL_CAPABILITY_REQUIRED", llm_messages::kCapabilityMissing)},
      {"wrong key", "127.0.0.1:" + port, "Authorization: Bearer cvlink_wrong\r\n", 401,
       error_body("LLM_LOCAL_CAPABILITY_REQUIRED", llm_messages::kCapabilityInvalid)},
      {"another host", "attacker.example:" + port, "Authorization: " + *bearer() + "\r\n", 403,
       error_body("LLM_HOST_NOT_ALLOWED", llm_messages::kHostNotAllowed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head announces 60 MiB that never come: the answer must not wait for them.
    const auto answer =
        raw_answer(state_->bound_port.load(),
                   "POST /v1/chat/completions HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.authorization +
                       "Content-Type: application/json\r\nContent-Length: 62914560\r\n\r\n",
                   5s);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
  EXPECT_TRUE(gateway_->model_requests().empty());
}

// "/health" answers every method but takes no body: one is refused as soon as the head has come,
// so that a peer that streams an endless chunk line or announces gigabytes holds nothing. (Before,
// an endless chunk extension sent to "/health" grew the client by every byte sent.) The refusal
// says that the route takes no body, not that a body of one byte is too large.
TEST_F(LlmProxyTest, HealthRefusesARequestBodyBeforeReadingIt) {
  // The cases cover the two ways a body can be declared, chunked coding and a length, each with a
  // large and a tiny or stalled variant, because a check written for one of them could miss the
  // other.
  start_proxy();
  const std::string no_body = error_body("LLM_REQUEST_BODY_NOT_ALLOWED", llm_messages::kHealthTakesNoBody);
  struct Case {
    std::string name;
    testkit::LoopbackStream stream;
  };
  // The first stream offers 32 MiB of "e" inside a chunk-size line, before a single byte of body
  // data, so a limit on body size alone would not notice it. 3221225472 is 3 x 1024 x 1024 x 1024,
  // more than 32 bits can hold as a signed number. The last two show that size is not the
  // criterion: one or two bytes are refused as well.
  const std::vector<Case> cases = {
      {"an endless chunk extension",
       {"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;", "e",
        32u * 1024 * 1024, "", true}},
      {"three gigabytes announced",
       {"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3221225472\r\n\r\n", "b", 1024 * 1024,
        "", false}},
      {"a small body on GET",
       {"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab", "", 0, "", false}},
      {"one byte on POST",
       {"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx", "", 0, "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the exchange and reports how far the heap grew meanwhile. The bound of 4 MiB below is
    // an eighth of what the first stream offers, so a proxy that stored the line would go well
    // over it.
    const auto [outcome, grown] = testkit::with_heap_peak(
        [&] { return testkit::stream_to_loopback(state_->bound_port.load(), c.stream, 10'000ms); });
    ASSERT_TRUE(outcome.has_value());
    // rfind with position 0 can match at the start alone, so this is a "starts with" check. The
    // body is compared at the end of the received text because the header fields in between are
    // not of interest.
    EXPECT_EQ(outcome->received.rfind("HTTP/1.1 400 ", 0), 0u) << outcome->received.substr(0, 200);
    EXPECT_TRUE(outcome->received.ends_with(no_body)) << outcome->received;
    // The connection has to be closed after such a refusal: the unread rest of the body would
    // otherwise be taken for the next request.
    EXPECT_TRUE(outcome->closed_by_server);
    EXPECT_LT(grown, 4u * 1024 * 1024);
  }
  // Without a body every method is still answered.
  auto plain = call("PUT", "/health", std::nullopt);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 200);
}

// The proxy's own order and form for bodies: the capability and the route are checked before any
// size, and a body over the limit or one that stops short is answered LLM_REQUEST_BODY_TOO_LARGE
// with the warning in the log; a body's framing that breaks its bounds is a plain 400.
TEST_F(LlmProxyTest, BodiesOverTheLimitOrCutShortGetTheProxysRefusal) {
  // The capture must exist before the proxy starts, and it counts from here to the end of the
  // test. The loop below therefore compares against a running total, not against one per case.
  LogCapture log;
  LlmProxyConfig config;
  // Small enough to be crossed with a few kilobytes, and a body time-out short enough for the
  // stalled case. Neither is capped by start_proxy, which touches the port, the header time-out
  // and the stream idle time-out.
  config.max_request_body = 4096;
  config.request_body_timeout = 300ms;
  start_proxy(config);
  const std::string missing = error_body("LLM_LOCAL_CAPABILITY_REQUIRED", llm_messages::kCapabilityMissing);
  const std::string no_route = error_body("LLM_ROUTE_NOT_FOUND", llm_messages::kRouteNotFound);
  const std::string too_large = error_body("LLM_REQUEST_BODY_TOO_LARGE", llm_messages::kBodyTooLarge);
  // The common start of the cases that get past the key and the route. It stops before the blank
  // line that ends the head, so each case can add its own framing fields. The fixed request id
  // makes their warnings recognisable in the log.
  const std::string keyed =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + *bearer() +
      "\r\nx-request-id: body-case\r\n";
  struct Case {
    std::string name;
    testkit::LoopbackStream stream;
    std::string status_line;
    std::string body;  // the answer's end
    bool warned;
  };
  // The first two announce 5000 bytes against a limit of 4096 and still get 401 and 404: the size
  // has not been looked at yet. 4097 is one byte over. In the chunked case each piece carries
  // hexadecimal 400 = 1024 bytes, so four reach the limit exactly and the fifth crosses it. The
  // stalled body sends 400 of 1000 bytes and runs into the 300 ms time-out.
  const std::vector<Case> cases = {
      {"an oversized length without the capability",
       {"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000\r\n\r\n", "", 0, "",
        false},
       "HTTP/1.1 401 ",
       missing,
       false},
      {"an oversized length to a path outside the routes",
       {"POST /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + *bearer() +
            "\r\nContent-Length: 5000\r\n\r\n",
        "", 0, "", false},
       "HTTP/1.1 404 ",
       no_route,
       false},
      {"an oversized length",
       {keyed + "Content-Length: 4097\r\nExpect: 100-continue\r\n\r\n", "", 0, "", false},
       "HTTP/1.1 413 ",
       too_large,
       true},
      {"a chunked body growing past the limit",
       {keyed + "Transfer-Encoding: chunked\r\n\r\n", "400\r\n" + std::string(1024, 'c') + "\r\n", 6 * 1030,
        "", true},
       "HTTP/1.1 413 ",
       too_large,
       true},
      {"a body the tool stops sending half-way",
       {keyed + "Content-Length: 1000\r\n\r\n", "h", 400, "", true},
       "HTTP/1.1 413 ",
       too_large,
       true},
      {"a body that stalls",
       {keyed + "Content-Length: 1000\r\n\r\n", "h", 400, "", false},
       "HTTP/1.1 413 ",
       too_large,
       true},
      {"an endless chunk extension",
       {keyed + "Transfer-Encoding: chunked\r\n\r\n1;", "e", 8u * 1024 * 1024, "", true},
       "HTTP/1.1 400 ",
       "400 Bad Request",
       false},
  };
  // Expected number of warnings so far. Comparing it after each case catches a warning that is
  // missing as well as one logged for a case that should be quiet; after the loop it is 4.
  std::size_t warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = testkit::stream_to_loopback(state_->bound_port.load(), c.stream, 10'000ms);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->received.rfind(c.status_line, 0), 0u) << outcome->received.substr(0, 200);
    EXPECT_TRUE(outcome->received.ends_with(c.body)) << outcome->received;
    // One case asks for "100-continue" with an oversized length. An interim 100 would invite the
    // peer to send the very body that is about to be refused, so the 413 has to come straight
    // away.
    EXPECT_EQ(outcome->received.find("100 Continue"), std::string::npos);
    EXPECT_TRUE(outcome->closed_by_server);
    if (c.warned) ++warnings;
    EXPECT_EQ(log.count("LLM local proxy request body could not be buffered for replay"), warnings);
  }
  // With the id and the limit each counted as often as the warning itself, every warning is shown
  // to carry both, which is what lets someone match a log line to a tool's request.
  EXPECT_EQ(log.count("request_id=\"body-case\""), warnings);
  EXPECT_EQ(log.count("limit_bytes=4096"), warnings);
  EXPECT_TRUE(gateway_->model_requests().empty());
}

// A crowd of silent connections beyond the listener's cap (5,000 against 4,096) does not keep a
// tool out: the oldest connection still waiting for its head makes room, and the tool's request
// is answered at once. (Before, every connection past the cap was closed as soon as it was
// accepted, while the silent ones held their places for the head time-out of 10 minutes.)
TEST_F(LlmProxyTest, ACrowdOfSilentConnectionsDoesNotKeepAToolOut) {
  constexpr std::size_t kCrowd = 5000;
  // Both ends of a connection live in this process, so 5000 connections need 2 x 5000 descriptors,
  // plus 512 for everything else: 10,512. Where the limit cannot be raised that far the test is
  // skipped, since a failed connect would say nothing about the proxy.
  constexpr std::uint64_t kDescriptors = 2 * kCrowd + 512;
  const std::uint64_t limit = platform::testing::raise_open_file_limit(kDescriptors);
  if (limit < kDescriptors)
    GTEST_SKIP() << "the hard open-file limit (" << limit << ") is below the " << kDescriptors
                 << " descriptors of " << kCrowd << " connections";
  LlmProxyConfig config;
  // Far longer than the test: only making room can let the request in.
  config.request_head_timeout = 120s;
  start_proxy(config);
  // Guards the premise. If the default cap were ever raised to 5000 or more, the crowd would fit,
  // and the test would pass without the listener having had to make room.
  ASSERT_LT(config.max_connections, kCrowd);
  asio::io_context context;
  std::vector<asio::ip::tcp::socket> crowd;
  crowd.reserve(kCrowd);
  const asio::ip::tcp::endpoint proxy(asio::ip::make_address("127.0.0.1"), state_->bound_port.load());
  // The sockets are connected one after another and then left alone: they send nothing and stay
  // open in `crowd` until the end of the test, so each keeps waiting for a request head as far as
  // the proxy can tell.
  for (std::size_t i = 0; i < kCrowd; ++i) {
    boost::system::error_code ec;
    crowd.emplace_back(context).connect(proxy, ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
  }
  const auto started = std::chrono::steady_clock::now();
  auto reply = call("GET", "/health", std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_LT(elapsed, 20s);
}

TEST_F(LlmProxyTest, OnlyRequestsAddressedToTheLoopbackAreServed) {
  start_proxy();
  const std::string port = std::to_string(state_->bound_port.load());
  const std::string refused = error_body("LLM_HOST_NOT_ALLOWED", llm_messages::kHostNotAllowed);
  struct Case {
    std::string path;
    std::string host_lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"/v1/models", "Host: 127.0.0.1:" + port + "\r\n", 200},
      {"/v1/models", "Host: 127.0.0.1\r\n", 200},
      {"/v1/models", "Host: localhost:" + port + "\r\n", 200},
      {"/v1/models", "Host: LocalHost\r\n", 200},
      {"/v1/models", "Host: [::1]:" + port + "\r\n", 200},
      {"/v1/models", "Host: attacker.example:" + port + "\r\n", 403},
      {"/v1/models", "Host: attacker.example\r\n", 403},
      {"/v1/models", "Host: 127.0.0.1.attacker.example:" + port + "\r\n", 403},
      {"/v1/models", "Host: localhost.attacker.example\r\n", 403},
      {"/v1/models", "Host: 127.0.0.1:" + port + "@attacker.example\r\n", 403},
      {"/v1/models", "Host: 127.0.0.1:99999\r\n", 403},
      {"/v1/models", "Host: 0x7f.1\r\n", 403},
      {"/v1/models", "", 403},
      {"/v1/models", "Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", 403},
      {"/health", "Host: localhost:" + port + "\r\n", 200},
      {"/health", "Host: attacker.example:" + port + "\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.host_lines);
    const auto answer = raw_answer(state_->bound_port.load(),
                                   "GET " + c.path + " HTTP/1.1\r\n" + c.host_lines +
                                       "Authorization: " + *bearer() + "\r\nConnection: close\r\n\r\n",
                                   5s);
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, refused);
    }
  }
#ifndef _WIN32  // the HTTP/2 peer is the host's curl program, which a Windows program cannot start
  // HTTP/2 names the host in ":authority".
  auto [h2, h2_exit] = curl_h2(url("/v1/models"),
                               {"-H", "Authorization: " + *bearer(), "-H", "Host: attacker.example:" + port});
  EXPECT_EQ(h2, refused + "\n2 403");
#endif
  // Five of the cases ask for "/v1/models" with an accepted host. The accepted "/health" is
  // answered by the proxy itself, and the refusals are not forwarded.
  EXPECT_EQ(gateway_->model_requests().size(), 5u);
}

// Follows one request through the proxy in both directions. On the way out the tool's capability
// is exchanged for the model token and a device assertion is added; on the way back the gateway's
// answer and one request id reach the tool.
TEST_F(LlmProxyTest, ForwardsWithTheModelTokenAndAssertionAndRelaysTheAnswer) {
  start_proxy();
  // Each field tests a different rule: the id must be kept, the two Accept lines must stay two,
  // the assertion supplied by the tool must be discarded, and Connection concerns the tool's own
  // connection to the proxy.
  net::Headers extra{{"x-request-id", "tool-request-7"},
                     {"Accept", "application/json"},
                     {"Accept", "text/event-stream"},
                     {"x-corvane-device-assertion", "forged"},
                     {"Connection", "keep-alive"}};
  auto reply = call("POST", "/v1/chat/completions?api-version=1", bearer(),
                    R"({"model":"corvane-chat","messages":[{"role":"user","content":"hi"}]})", extra);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  auto parsed = parse_json_strict(reply->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["choices"][0]["message"]["content"], "Hello, world!");
  // The whole list is compared, not just the first value, because the gateway's answer and the
  // proxy could both contribute this field. One entry shows that the tool does not get it twice.
  EXPECT_EQ(reply->headers.get_all("x-request-id"), std::vector<std::string_view>{"tool-request-7"});

  auto seen = gateway_->model_requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& forwarded = seen[0];
  EXPECT_EQ(forwarded.target, "/v1/chat/completions?api-version=1");
  EXPECT_EQ(forwarded.header("authorization").value_or(""), "Bearer model-token");
  // A single value equal to the first fetched assertion proves two things at once: "forged" was
  // removed, and it was not merely joined by the genuine one.
  EXPECT_EQ(forwarded.headers.get_all("x-corvane-device-assertion"),
            std::vector<std::string_view>{"assertion-1"});
  EXPECT_EQ(forwarded.header("x-request-id").value_or(""), "tool-request-7");
  EXPECT_EQ(forwarded.headers.get_all("accept"),
            (std::vector<std::string_view>{"application/json", "text/event-stream"}));
  EXPECT_EQ(forwarded.header("content-type").value_or(""), "application/json");
}

TEST_F(LlmProxyTest, StreamedEventsArriveOneByOneInChunkedCoding) {
  start_proxy();
  // Spaces the events far enough apart for the arrival times to show whether the proxy passes data
  // on as it comes or gathers it first.
  gateway_->set_event_interval(150ms);
  net::HttpRequest request;
  request.method = "POST";
  request.url = url("/v1/chat/completions");
  request.headers.add("Authorization", *bearer());
  request.body = std::string(R"({"model":"corvane-chat","stream":true,"messages":[]})");
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;
  std::optional<net::Headers> head;
  // The sink sees the answer while it arrives. call() returns a finished body and could not tell a
  // relay from a buffer, so this test drives the client itself and notes the time of each piece.
  net::ResponseSink sink;
  sink.on_headers = [&](int, const net::Headers& headers) -> Status {
    head = headers;
    return {};
  };
  sink.on_data = [&](std::string_view data) -> Status {
    pieces.emplace_back(std::chrono::steady_clock::now(), std::string(data));
    return {};
  };
  net::ClientOptions options;
  options.timeout = 20s;
  auto reply = net::HttpClient(options).send(request, sink);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(head->get("transfer-encoding").value_or(""), "chunked");
  // Seven events (role, four pieces, stop, [DONE]) 150 ms apart: each reaches the tool on its own.
  ASSERT_GE(pieces.size(), 7u);
  std::string all;
  for (const auto& [at, data] : pieces) all += data;
  EXPECT_NE(all.find(R"("content":"world")"), std::string::npos);
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n"));
  // Seven events have six gaps of 150 ms, about 900 ms from first to last. A proxy that held the
  // stream back would deliver everything almost at once; 600 ms leaves room for timing noise.
  EXPECT_GE(pieces.back().first - pieces.front().first, 600ms);
}

#ifndef _WIN32  // the peer is the host's curl program, which a Windows program cannot start
// Repeats the main cases over HTTP/2 on the same port, since the listener has to recognise the
// protocol from the connection's first bytes: with prior knowledge there is no negotiation before
// them.
TEST_F(LlmProxyTest, CurlOverHttp2WithPriorKnowledge) {
  start_proxy();
  const std::string auth = "Authorization: " + *bearer();
  auto [health, health_exit] = curl_h2(url("/health"), {"-X", "POST"});
  EXPECT_EQ(health_exit, 0);
  EXPECT_EQ(health, R"({"running":true,"service":"corvane-link-llm-proxy"})"
                    "\n2 200");

  auto [unauthorised, unauthorised_exit] = curl_h2(url("/v1/models"), {});
  EXPECT_EQ(unauthorised,
            error_body("LLM_LOCAL_CAPABILITY_REQUIRED", llm_messages::kCapabilityMissing) + "\n2 401");
  auto [unknown, unknown_exit] = curl_h2(url("/v1/unknown"), {"-H", auth});
  EXPECT_EQ(unknown, error_body("LLM_ROUTE_NOT_FOUND", llm_messages::kRouteNotFound) + "\n2 404");

  auto [whole, whole_exit] =
      curl_h2(url("/v1/chat/completions"),
              {"-H", auth, "-H", "Content-Type: application/json", "--data-binary",
               R"({"model":"corvane-chat","messages":[{"role":"user","content":"hi"}]})"});
  EXPECT_EQ(whole_exit, 0);
  ASSERT_TRUE(whole.ends_with("\n2 200")) << whole;
  // Cuts off the line that curl_h2 appended, leaving the JSON body alone for the parser.
  auto parsed = parse_json_strict(whole.substr(0, whole.rfind('\n')));
  ASSERT_TRUE(parsed) << whole;
  EXPECT_EQ((*parsed)["choices"][0]["message"]["content"], "Hello, world!");

  gateway_->set_event_interval(10ms);
  auto [streamed, streamed_exit] =
      curl_h2(url("/v1/chat/completions"), {"-N", "-H", auth, "-H", "Content-Type: application/json",
                                            "--data-binary", R"({"model":"corvane-chat","stream":true})"});
  EXPECT_EQ(streamed_exit, 0);
  // The two newlines after "[DONE]" end the event itself, the third begins the status line from
  // the write-out format.
  EXPECT_TRUE(streamed.ends_with("data: [DONE]\n\n\n2 200")) << streamed;
  EXPECT_NE(streamed.find(R"("content":"world")"), std::string::npos) << streamed;

  // A gateway stream that breaks off is cut off for the tool too: curl reports an error.
  gateway_->fail_next(GatewayFailure::break_mid_stream);
  auto [broken, broken_exit] =
      curl_h2(url("/v1/chat/completions"),
              {"-N", "-H", auth, "--data-binary", R"({"model":"corvane-chat","stream":true})"});
  EXPECT_NE(broken_exit, 0) << broken;
  // The whole answer, the streamed one and the broken one. The health check and the two refusals
  // were answered by the proxy, and the broken stream was not requested again.
  EXPECT_EQ(gateway_->model_requests().size(), 3u);
}
#endif

// Tools holding streams open: each connection posts a streamed completion and counts the events
// it receives until the test closes it. A stream that ends, is cut off or is answered with
// anything but 200 counts as ended.
class StreamingTools {
 public:
  // The counters are in place before the coroutines that refer to them start, and the thread
  // begins after everything is spawned. The work guard keeps run() from returning should the
  // streams end early.
  StreamingTools(std::uint16_t port, std::string authorization, int count)
      : work_(asio::make_work_guard(io_)) {
    // The vector is made at its final size and moved in, because atomics cannot be copied or moved
    // one by one. It must not be replaced afterwards: each coroutine holds a reference to its
    // element.
    events_ = std::vector<std::atomic<int>>(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) asio::co_spawn(io_, run(port, authorization, events_[i]), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return even though streams are still open; dropping the guard alone would
  // wait for them to finish, which takes minutes in the test below. The join has to come before
  // the members that the thread uses are destroyed.
  ~StreamingTools() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The fewest events any stream has received so far.
  int fewest_events() const {
    // The minimum is the useful figure: a sum could look healthy while one stream gets nothing. It
    // stays at INT32_MAX for a count of zero, so the caller should ask for at least one stream.
    int fewest = INT32_MAX;
    for (const auto& one : events_) fewest = std::min(fewest, one.load());
    return fewest;
  }
  int ended() const { return ended_.load(); }

 private:
  // `authorization` is taken by value so that the copy lives in the coroutine's frame. The
  // constructor's argument is gone by the time most of this body runs, and a reference to it would
  // dangle. `events` may be a reference, as the vector belongs to the object.
  asio::awaitable<void> run(std::uint16_t port, std::string authorization, std::atomic<int>& events) {
    try {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                    asio::use_awaitable);
      const std::string body = R"({"model":"corvane-chat","stream":true})";
      const std::string request =
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nAuthorization: " + authorization +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      std::string buffer(64 * 1024, '\0');
      // Holds what has not been counted yet: first the beginning of the answer until the status is
      // known, later the few last bytes of the previous read.
      std::string tail;
      bool status_checked = false;
      for (;;) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        tail += buffer.substr(0, n);
        if (!status_checked) {
          // "HTTP/1.1 200" is 12 characters long. A first read may bring fewer, in which case the
          // decision waits for more.
          if (tail.size() < 12) continue;
          if (!tail.starts_with("HTTP/1.1 200")) break;
          status_checked = true;
        }
        // Counts by the "data: " marker and drops the text up to and including each one, so the
        // next search starts behind it and no event is counted twice.
        for (auto at = tail.find("data: "); at != std::string::npos; at = tail.find("data: ")) {
          ++events;
          tail.erase(0, at + 6);
        }
        // A marker can be split between two reads, such as "da" and then "ta: ". The last six
        // bytes are kept so that the halves meet. They cannot contain a whole marker, since the
        // loop above has just removed those, and the buffer stays small however long the stream
        // runs.
        if (tail.size() > 6) tail.erase(0, tail.size() - 6);
      }
    } catch (...) {
    }
    // Reached after a refused status and, by way of the catch, after an error or the end of the
    // connection, which asio reports as an exception. A coroutine still waiting when the object is
    // destroyed does not get here.
    ++ended_;
  }

  // Declared first and so destroyed last: the work guard refers to it, and the thread that runs it
  // has been joined by then.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::atomic<int>> events_;
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// Looks for starvation, not for speed: with 200 streams under way, a short request must not have
// to wait for them, and the streams must not stop for its sake.
TEST_F(LlmProxyTest, TwoHundredStreamsLeaveRoomForASmallRequest) {
  constexpr int kStreams = 200;
  // Each stream holds four descriptors in this process (the tool's end, the proxy's, the proxy's
  // gateway connection and the gateway's end) and each gateway transfer a few more; with too few
  // the last streams wait for descriptors that only the first ones free.
  constexpr std::uint64_t kDescriptors = 8 * kStreams + 256;
  // Asks for 8 x 200 + 256 = 1856 descriptors, twice the four named above per stream plus a
  // reserve. The limit returned may be lower than requested, hence the comparison.
  const std::uint64_t limit = platform::testing::raise_open_file_limit(kDescriptors);
  if (limit < kDescriptors)
    GTEST_SKIP() << "the hard open-file limit (" << limit << ") is below the " << kDescriptors
                 << " descriptors of " << kStreams << " streams";
  start_proxy();
  // Setting up 200 gateway streams at once may take a busy (or sanitised) machine a while.
  state_->config.header_timeout = 60s;
  // Both time-outs are written to the state directly because start_proxy would have cut them to 3
  // s. It happens before the tools connect, so the streams start out with the long values.
  state_->config.stream_idle_timeout = 60s;
  // Streams far longer than the wait for all of them, so that none ends before the last starts.
  gateway_->set_stream_pieces(std::vector<std::string>(2400, "token"));
  // 2400 pieces at 100 ms make about 240 s of stream, far beyond the 90 s deadline. A stream that
  // ends during the test has therefore been cut off and did not run out.
  gateway_->set_event_interval(100ms);
  StreamingTools tools(state_->bound_port.load(), *bearer(), kStreams);
  // Within the test's own time-out of 120 s, so that a stall fails with the counts below.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Waits for three events on the slowest stream, which shows that it is running and has not just
  // been opened. The loop also stops at the first stream that ended, so a failure is reported at
  // once and not at the deadline.
  while (tools.fewest_events() < 3 && tools.ended() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(tools.fewest_events(), 3)
      << "not every stream was served (the gateway saw " << gateway_->model_requests().size() << " requests)";
  ASSERT_EQ(tools.ended(), 0);

  // While all of them stream, a small request is answered at once (the best of a few, so that a
  // busy machine's scheduling does not decide).
  auto best = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    auto reply = call("POST", "/v1/chat/completions", bearer(), R"({"model":"corvane-chat","messages":[]})");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    best = std::min(best, std::chrono::steady_clock::now() - started);
  }
  // The streams go on meanwhile; how long the slowest takes for three more events is their pace.
  const int before = tools.fewest_events();
  // Three more events take about 300 ms when nothing is held up, so on an idle machine the limit
  // of 1 s decides. The pace takes over only when the streams themselves are slowed, for example
  // to 2 s, and then allows the request the same 2 s.
  const auto paced_from = std::chrono::steady_clock::now();
  while (tools.fewest_events() < before + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(tools.fewest_events(), before + 3) << "the streams stopped";
  const auto pace = std::chrono::steady_clock::now() - paced_from;
  // A proxy that starved it would keep it waiting while the streams went on, for minutes. What
  // the proxy adds to a request is measured in bench/llm_proxy, not here: a busy machine, a
  // sanitised build or wine, where every socket operation is a request to the one wineserver
  // (docs/windows-build.md, "The model proxy under wine"), can hold the proxy's event loops back
  // for a while. So it must come within 1 s, or within the streams' own pace when that is slower.
  EXPECT_LT(best, std::max<std::chrono::steady_clock::duration>(1s, pace))
      << "the streams' pace: " << std::chrono::duration_cast<std::chrono::milliseconds>(pace).count()
      << " ms";
  EXPECT_EQ(tools.ended(), 0);
}

// The gateway's own errors belong to the tool, which may act on a 429 differently from a 500. The
// queued failures are used in order, one per request, so the loop's order must match. The request
// id sets them apart from the proxy's own refusals, which have none.
TEST_F(LlmProxyTest, GatewayErrorStatusesReachTheToolUnchanged) {
  start_proxy();
  gateway_->fail_next(GatewayFailure::rate_limited);
  gateway_->fail_next(GatewayFailure::server_error);
  for (int expected : {429, 500}) {
    auto reply = call("POST", "/v1/responses", bearer(), R"({"model":"corvane-chat","input":"hi"})");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, expected);
    auto parsed = parse_json_strict(reply->body);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)["error"]["message"].is_string());
    EXPECT_TRUE(reply->headers.contains("x-request-id"));
  }
}

// In both cases the tool has already been given a 200, so the failure can reach it in one form
// only: the connection breaks before the answer is complete. The log is where the two causes are
// told apart.
TEST_F(LlmProxyTest, StreamsThatBreakOrStallAreCutOffAndLogged) {
  LogCapture log;
  LlmProxyConfig config;
  // Below the fixture's cap of 3 s, so it is kept: the stalled stream is given up after 300 ms
  // without data.
  config.stream_idle_timeout = 300ms;
  start_proxy(config);
  gateway_->fail_next(GatewayFailure::break_mid_stream);
  auto broken = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m","stream":true})");
  EXPECT_FALSE(broken.ok());
  gateway_->fail_next(GatewayFailure::stall_mid_stream);
  auto stalled = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m","stream":true})");
  EXPECT_FALSE(stalled.ok());
  // The tool may see its connection break before the proxy has written the log line, so the test
  // waits for it, up to 100 x 10 ms. The counts after it check that each failure is logged under
  // its own text and once.
  for (int i = 0; i < 100 && log.count("LLM upstream stream idle timeout") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count("LLM_GATEWAY_STREAM_INTERRUPTED"), 1u);
  EXPECT_EQ(log.count("LLM upstream stream idle timeout"), 1u);
}

// The gateway has received this request and may be working on it, so sending it again could run
// the same completion twice. The request count of 1 is therefore as important as the 503. Compare
// the next test, where nothing reached a gateway.
TEST_F(LlmProxyTest, GatewayWithoutHeadersTimesOutWithoutRetry) {
  LlmProxyConfig config;
  config.header_timeout = 300ms;
  start_proxy(config);
  gateway_->fail_next(GatewayFailure::stall_headers);
  auto reply = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, error_body("LLM_GATEWAY_TIMEOUT", llm_messages::kGatewayTimeout));
  EXPECT_EQ(gateway_->model_requests().size(), 1u);
}

TEST_F(LlmProxyTest, RefusedConnectionIsRetriedOnceWithAFreshClient) {
  LogCapture log;
  // Starting a server and letting it go at the end of the block yields a port that was free a
  // moment ago and on which nobody listens now, so connecting is refused at once.
  std::string closed_url;
  {
    auto closed = testkit::FakeHttpServer::start();
    closed_url = closed->url("");
  }
  // Replaces the address from SetUp. It must happen before start_proxy for the new proxy to use
  // it.
  env_.set(std::string(kLlmGatewayUrlVariable), closed_url);
  start_proxy();
  auto reply = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, error_body("LLM_GATEWAY_CONNECT_FAILED", llm_messages::kGatewayConnectFailed));
  // One line for the decision to retry and one for the retry that failed: exactly two attempts. A
  // refused connection proves that no gateway saw the request, which is what makes a second
  // attempt harmless.
  EXPECT_EQ(log.count("retrying with a fresh client"), 1u);
  EXPECT_EQ(log.count("LLM fresh gateway retry failed before response headers"), 1u);
}

// A gateway answer as raw bytes, with the given fields and a JSON body.
std::string raw_gateway_answer(std::string status_line, std::string fields, std::string body) {
  return status_line + "\r\n" + fields +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// What the gateway says about its own connection stays on it: the fields its Connection header
// names are not relayed, and a switch to another protocol that the tool never asked for is no
// answer the tool can be given.
TEST_F(LlmProxyTest, TheGatewaysConnectionOptionsAndProtocolSwitchesAreNotRelayed) {
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string body;
  };
  // In the first answer "X-Evil" is named by the Connection field and must go, while "X-Kept"
  // beside it is an ordinary field and must stay, so dropping every unknown field would not pass.
  // The 101 is turned into the proxy's own 503.
  const std::vector<Case> cases = {
      {"connection options",
       raw_gateway_answer("HTTP/1.1 200 OK", "Connection: keep-alive, X-Evil\r\nX-Evil: 1\r\nX-Kept: 2\r\n",
                          "{}"),
       200, "{}"},
      {"a switch of protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 503,
       error_body("LLM_MODEL_UNAVAILABLE", llm_messages::kModelUnavailable)},
  };
  // The request id (which the proxy forwards) names the case.
  auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
    // Runs on the peer's side while the test waits in call(). It reads `cases` by reference, which
    // is sound because `cases` was declared before the peer and so outlives it.
    testkit::ScriptedAnswer scripted;
    for (const auto& c : cases) {
      if (request.header("x-request-id") == c.name) scripted.bytes = c.answer;
    }
    return scripted;
  });
  ASSERT_NE(peer, nullptr);
  env_.set(std::string(kLlmGatewayUrlVariable), peer->url(""));
  start_proxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})", {{"x-request-id", c.name}});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_FALSE(reply->headers.contains("x-evil"));
    EXPECT_FALSE(reply->headers.contains("upgrade"));
    if (c.status == 200) {
      EXPECT_EQ(reply->headers.get("x-kept").value_or(""), "2");
    }
  }
}

// A gateway whose answer is no reply the proxy can read (a field longer than a reader holds, a
// head that breaks the rules, whether it comes in one piece or in several) gets the tool the
// proxy's error that the gateway's answer was invalid, sent once, and the proxy goes on serving.
// Past the head, a trailer too long to hold cuts the relayed answer off.
TEST_F(LlmProxyTest, AGatewayAnswerTheProxyCannotReadIsRefusedAndTheProxyGoesOn) {
  LogCapture log;
  const std::string invalid = error_body("LLM_MODEL_UNAVAILABLE", llm_messages::kModelUnavailable);
  struct Case {
    std::string name;
    std::string bytes;
    std::string later;  // after a pause, on the connection left open
    int status;         // 0: the tool's answer is cut off
    std::string body;
  };
  // Neither malformed head has the blank line that would end it, so the refusal cannot depend on
  // the head being complete. In the split variant the pieces join to "X-Field Bad: x", where the
  // space in the name is what breaks the rules, and it can be seen only after the second piece.
  // The trailer comes after "hello" and the last chunk, when the answer's head has long been
  // valid.
  const std::vector<Case> cases = {
      {"a field of 70,000 bytes",
       raw_gateway_answer("HTTP/1.1 200 OK", "X-Long: " + std::string(70000, 'a') + "\r\n", "{}"), "", 503,
       invalid},
      {"a malformed head", "HTTP/1.1 200 OK\r\nBad Field: x\r\nContent-Length: 2\r\n", "", 503, invalid},
      {"a malformed head in pieces", "HTTP/1.1 200 OK\r\nX-Fi", "eld Bad: x\r\nContent-Length: 2\r\n", 503,
       invalid},
      {"a trailer of 102 KB",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\nX-Trailer: " +
           std::string(102000, 'b') + "\r\n\r\n",
       "", 0, ""},
  };
  auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
    testkit::ScriptedAnswer scripted;
    // The default for a request id that is not in the table. The final request of the test uses it
    // to show that the proxy still works after the four bad answers.
    scripted.bytes = raw_gateway_answer("HTTP/1.1 200 OK", "", "\"answered\"");
    for (const auto& c : cases) {
      if (request.header("x-request-id") != c.name) continue;
      scripted.bytes = c.bytes;
      scripted.pause = 20ms;
      scripted.later = c.later;
    }
    return scripted;
  });
  ASSERT_NE(peer, nullptr);
  env_.set(std::string(kLlmGatewayUrlVariable), peer->url(""));
  start_proxy();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply =
        call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})", {{"x-request-id", c.name}});
    // The peer's total grows by one per case, so none of the bad answers made the proxy send the
    // request a second time. It is checked before the `continue`, so the cut-off case is covered
    // too.
    EXPECT_EQ(peer->requests().size(), ++sent);
    if (c.status == 0) {
      EXPECT_FALSE(reply.ok());
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  // The first three cases fail before the tool has been sent anything; the trailer is logged as an
  // interrupted stream instead and is counted separately below.
  EXPECT_EQ(log.count("LLM gateway answered with an invalid reply before response headers"), 3u);
  EXPECT_EQ(log.count("retrying with a fresh client"), 0u);
  for (int i = 0; i < 100 && log.count("LLM_GATEWAY_STREAM_INTERRUPTED") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count("LLM_GATEWAY_STREAM_INTERRUPTED"), 1u);
  auto answered =
      call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})", {{"x-request-id", "next"}});
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "\"answered\"");
}

// A gateway that writes something after its answers (an answer nobody asked for, a stray
// newline): each tool request still gets its own answer, and none fails.
TEST_F(LlmProxyTest, BytesAGatewaySendsAfterItsAnswerReachNoOtherRequest) {
  // The first extra is a complete answer (10 bytes of body with the quotes), which a reused
  // connection could mistake for the reply to the next request. The second is a stray newline,
  // which would sit in front of the next status line.
  for (const std::string& later :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n\"unsought\""), std::string("\n")}) {
    SCOPED_TRACE(later);
    auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
      testkit::ScriptedAnswer scripted;
      // The body repeats the request's own id, so an answer delivered to the wrong request shows
      // up as the wrong number.
      scripted.bytes = raw_gateway_answer("HTTP/1.1 200 OK", "",
                                          "\"" + request.header("x-request-id").value_or("") + "\"");
      scripted.pause = 20ms;
      scripted.later = later;
      return scripted;
    });
    ASSERT_NE(peer, nullptr);
    env_.set(std::string(kLlmGatewayUrlVariable), peer->url(""));
    start_proxy();
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "tool-request-" + std::to_string(i);
      auto reply = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})", {{"x-request-id", id}});
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 200) << id;
      EXPECT_EQ(reply->body, "\"" + id + "\"");
      // What the gateway writes after its answer has arrived before the next request.
      ASSERT_TRUE(peer->wait_for_answers(static_cast<std::size_t>(i), 5s));
    }
    // Each round needs a proxy that knows the new peer's address. The old one is stopped and
    // released while its peer still exists; the next start_proxy then builds a fresh state.
    stop_llm_proxy_listener(*state_);
    state_.reset();
  }
}

// A gateway answer whose framing never ends: the proxy gives it up at a small bound, without
// sending the request again, and the tool learns of it (before the head: the proxy's error;
// after it: the answer is cut off).
TEST_F(LlmProxyTest, AnEndlessGatewayAnswerIsGivenUpWithoutASecondSend) {
  LogCapture log;
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The request id (which the proxy forwards) says where the answer never ends.
  auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
    testkit::ScriptedAnswer scripted;
    // "5;name=" opens a chunk-size line that never ends, so no chunk data arrives and the tool can
    // still be given a proper 503. The other variant delivers "hello" and the closing chunk first,
    // so the relay has begun and can only be broken off.
    scripted.bytes = request.header("x-request-id") == "extension"
                         ? chunked + "5;name="
                         : chunked + "5\r\nhello\r\n0\r\nX-Trailer: ";
    scripted.endless = std::string(64 * 1024, 'x');
    return scripted;
  });
  ASSERT_NE(peer, nullptr);
  env_.set(std::string(kLlmGatewayUrlVariable), peer->url(""));
  start_proxy();

  auto refused =
      call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})", {{"x-request-id", "extension"}});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, error_body("LLM_MODEL_UNAVAILABLE", llm_messages::kModelUnavailable));
  EXPECT_EQ(peer->requests().size(), 1u);
  EXPECT_EQ(log.count("retrying with a fresh client"), 0u);

  // The request asks for a stream, and part of the answer may already be with the tool when the
  // trailer passes the bound, so the call fails as a whole. The peer's count of 2 covers both
  // halves of the test, one request each.
  EXPECT_FALSE(call("POST", "/v1/chat/completions", bearer(), R"({"model":"m","stream":true})",
                    {{"x-request-id", "trailer"}})
                   .ok());
  EXPECT_EQ(peer->requests().size(), 2u);
  for (int i = 0; i < 100 && log.count("LLM_GATEWAY_STREAM_INTERRUPTED") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count("LLM_GATEWAY_STREAM_INTERRUPTED"), 1u);
  // The sockets' buffers took what the gateway could write before the proxy closed.
  EXPECT_LT(peer->endless_bytes_written(), 32u * 1024 * 1024);
}

// When the gateway rejects the token for several requests at once, one refresh has to serve them
// all; otherwise five tools would set off five sign-in requests for the same token.
TEST_F(LlmProxyTest, FiveRejectedRequestsShareOneTokenRecovery) {
  start_proxy();
  // The cell still holds "model-token", which has not expired, so the proxy sends it in good faith
  // and learns from the gateway's 401 that it is no longer accepted.
  gateway_->set_accepted_token("model-token-2");
  std::atomic<int> refreshes{0};
  std::vector<TokenRequestEvent> events;
  std::mutex events_mutex;
  LlmAuthHooks hooks;
  hooks.current_generation = [] { return std::uint64_t{7}; };
  // Plays the part of the client's sign-in code. The pause of 200 ms keeps the recovery open long
  // enough for the other requests to join it, and the new token is in the cell before success is
  // returned, because the waiting requests read the cell next.
  hooks.request_token_refresh = [&]() -> asio::awaitable<Status> {
    ++refreshes;
    {
      std::lock_guard lock(events_mutex);
      events.push_back(llm_recovery_token_request(7));
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    put_token(model_, "model-token-2", unix_now_seconds() + 3600);
    co_return Status{};
  };
  install_llm_auth_hooks(*state_, hooks);

  std::vector<std::future<Result<net::HttpResponse>>> calls;
  for (int i = 0; i < 5; ++i) {
    // Real threads are requested, since call() blocks; a deferred launch would run the calls one
    // after another in the loop below, and there would be nothing to share.
    calls.push_back(std::async(std::launch::async, [&] {
      return call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
    }));
  }
  for (auto& pending : calls) {
    auto reply = pending.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_EQ(refreshes.load(), 1);
  // Checks the event that the recovery helper builds from the generation: 7 goes in and 7 must
  // come out, so that a late answer can be matched to the session that asked for it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].service, "llm-recovery");
  EXPECT_EQ(events[0].audience, "");
  EXPECT_EQ(events[0].auth_generation, 7u);
  EXPECT_TRUE(events[0].request_id.starts_with("llm-refresh-"));
  EXPECT_FALSE(events[0].rejected_token_sha256);

  // A second gateway 401 after the recovery reaches the tool unchanged.
  gateway_->fail_next(GatewayFailure::unauthorized);
  gateway_->fail_next(GatewayFailure::unauthorized);
  auto twice = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 401);
}

// Walks through the ways a recovery can fail, each with its own message, although the first three
// share one code. The order of the steps matters: the spacing case depends on the refresh made
// just before it.
TEST_F(LlmProxyTest, RecoveryRefusalsAndSessionChanges) {
  start_proxy();
  // No hooks: the recovery cannot run.
  put_token(model_, "model-token", unix_now_seconds());  // expires this second: not usable
  auto no_hooks = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(no_hooks);
  EXPECT_EQ(no_hooks->body, error_body("LLM_AUTH_REQUIRED", llm_messages::kRecoveryUnavailable));

  std::atomic<std::uint64_t> generation{1};
  std::atomic<int> refreshes{0};
  LlmAuthHooks hooks;
  hooks.current_generation = [&] { return generation.load(); };
  // Reports success without putting a token in the cell. The proxy must look at the cell and not
  // at the status, and so answers that no model token is available.
  hooks.request_token_refresh = [&]() -> asio::awaitable<Status> {
    ++refreshes;
    co_return Status{};  // answered, but no token committed
  };
  install_llm_auth_hooks(*state_, hooks);
  auto still_missing = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(still_missing);
  EXPECT_EQ(still_missing->body, error_body("LLM_AUTH_REQUIRED", llm_messages::kModelTokenUnavailable));
  // Within the spacing the same session is not asked again.
  auto spaced = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->body, error_body("LLM_AUTH_REQUIRED", llm_messages::kRecoveryUnavailable));
  // Two requests but one refresh: the second was turned away by the spacing and did not reach the
  // hook.
  EXPECT_EQ(refreshes.load(), 1);
  // A logout during the recovery ends the request with the session change.
  generation = 2;
  // Called directly with generation 1 while the hook now reports 2, which is the state a recovery
  // finds when the user signed out after the request was admitted. A filled result is the error to
  // send, so ASSERT_TRUE here expects a failure.
  auto changed = run_on_runtime(recover_model_token(state_, 1, std::nullopt));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, LlmProxyError::make(llm_codes::kSessionChanged, llm_messages::kSessionChanged, 401));
}

TEST_F(LlmProxyTest, RequestIdsQueriesAndBodiesReachTheGatewayAsGiven) {
  start_proxy();
  const std::string id128(128, 'r');
  struct Case {
    std::string given;
    bool kept;
  };
  // 128 characters is the longest id accepted. One more and the proxy replaces the id with its own
  // of 36 characters; it does not shorten it, which could make two ids equal. An empty id is kept
  // as empty.
  for (const Case& c : {Case{id128, true}, Case{id128 + "r", false}, Case{"", true}}) {
    auto reply = call("GET", "/v1/models?limit=5", bearer(), {}, net::Headers{{"x-request-id", c.given}});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    const std::string relayed(reply->headers.get("x-request-id").value_or("<none>"));
    if (c.kept) {
      EXPECT_EQ(relayed, c.given);
    } else {
      EXPECT_EQ(relayed.size(), 36u);
    }
    auto seen = gateway_->model_requests();
    EXPECT_EQ(seen.back().target, "/v1/models?limit=5");
    EXPECT_EQ(seen.back().header("x-request-id").value_or("<none>"), relayed);
  }
  // A question mark with nothing after it survives as well, so the target is passed on as text and
  // not rebuilt from parsed parts.
  auto trailing = call("GET", "/v1/models?", bearer());
  ASSERT_TRUE(trailing);
  EXPECT_EQ(gateway_->model_requests().back().target, "/v1/models?");

  // Ids the proxy makes are fresh for every request, also past a block of random bytes.
  std::set<std::string> made;
  for (int i = 0; i < 70; ++i) {
    auto reply = call("GET", "/v1/models", bearer());
    ASSERT_TRUE(reply) << reply.error().message();
    const std::string id(reply->headers.get("x-request-id").value_or(""));
    ASSERT_EQ(id.size(), 36u) << id;
    // In the usual form of a UUID, two groups of 8 and 4 digits with their hyphens take positions
    // 0 to 13, so position 14 is the version digit; 4 means random.
    EXPECT_EQ(id[14], '4') << id;
    made.insert(id);
  }
  EXPECT_EQ(made.size(), 70u);

  // The largest body travels unchanged; one byte more is refused before any forwarding.
  LlmProxyConfig small;
  // The running listener is stopped first because start_proxy replaces `state_`, and TearDown can
  // stop only the proxy that `state_` refers to at the end.
  stop_llm_proxy_listener(*state_);
  small.max_request_body = 4096;
  start_proxy(small);
  const std::size_t before = gateway_->model_requests().size();
  // The JSON around the padding is 22 bytes long, 20 before it and 2 after, so 4074 letters bring
  // the body to exactly 4096. The assertion below guards this sum against a change of the literal.
  const std::string fits = R"({"model":"m","pad":")" + std::string(4096 - 22, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  auto accepted = call("POST", "/v1/chat/completions", bearer(), fits);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(gateway_->model_requests().back().body, fits);
  // A trailing space keeps the JSON valid, so at 4097 bytes nothing but the size can be the reason
  // for the refusal.
  auto refused = call("POST", "/v1/chat/completions", bearer(), fits + " ");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(gateway_->model_requests().size(), before + 1);
}

TEST_F(LlmProxyTest, ALogoutWhileTheGatewayAnswersTurnsTheAnswerIntoSessionChanged) {
  start_proxy();
  std::atomic<int> reads{0};
  LlmAuthHooks hooks;
  // Admission, the pass's two checks, then the check after the gateway's head: the last one sees
  // a new sign-in generation.
  hooks.current_generation = [&] { return std::uint64_t(++reads <= 3 ? 1 : 2); };
  install_llm_auth_hooks(*state_, hooks);
  auto reply = call("POST", "/v1/chat/completions", bearer(), R"({"model":"m"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, error_body("LLM_SESSION_CHANGED", llm_messages::kSessionChanged));
  // The gateway was asked and did answer, but the answer is withheld: it was obtained under a
  // session that has since ended.
  EXPECT_EQ(gateway_->model_requests().size(), 1u);
}

TEST_F(LlmProxyTest, APortHeldByAnotherProgramIsRetriedThenGivenUp) {
  LogCapture log;
  auto holder = testkit::FakeHttpServer::start();
  ASSERT_NE(holder, nullptr);
  LlmProxyConfig config;
  // A live server keeps this port for the whole test, so every attempt to bind it fails.
  config.port = holder->port();
  config.bind_retry_base = std::chrono::milliseconds(1);
  config.bind_give_up_after = 12;
  // start_proxy cannot be used here: it would replace the port with 0 and insist on a running
  // listener. The state is therefore built by hand and the lifecycle started directly.
  state_ = init_llm_proxy_state(primary_, model_, make_settings_cell(AppSettings{}), config);
  **state_->local_capability.lock() = new_local_capability_text();
  start_llm_proxy_once(state_);
  start_llm_proxy_once(state_);  // a second start only logs
  // The status is read once the lifecycle has given up: read before that, it could miss the
  // error recorded just before the flag was cleared.
  for (int i = 0; i < 1000 && state_->start_requested.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(state_->start_requested.load());
  const LlmProxyStatus status = llm_proxy_status(*state_);
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.initializing);
  // The message is what the user sees. It says that the local LLM port at this address remains
  // occupied and that automatic retries have stopped; only its beginning is compared.
  const std::string address = "127.0.0.1:" + std::to_string(holder->port());
  EXPECT_TRUE(
      status.error.value_or("").starts_with("本机 LLM 端口 " + address + " 持续被占用，已停止自动重试"))
      << status.error.value_or("");
  EXPECT_EQ(log.count("LLM local listener bind delayed"), 2u);  // failures 1 and 10
  // Giving up is logged once, so the second start above did not set off a second series of
  // attempts.
  EXPECT_EQ(log.count("LLM local proxy error"), 1u);
}

TEST_F(LlmProxyTest, AListenerThatStopsByItselfIsRestarted) {
  LlmProxyConfig config;
  config.restart_delay = 300ms;
  start_proxy(config);
  std::shared_ptr<void> listener;
  {
    // Takes a reference of its own and lets go of the lock before stopping the server. The
    // lifecycle needs the same lock to notice the stop and put a new listener in place.
    auto guard = state_->listener.lock();
    listener = **guard;
  }
  ASSERT_NE(listener, nullptr);
  // The server stops without the proxy asking for it.
  static_cast<net::HttpServer*>(listener.get())->stop();
  const auto stopped = std::chrono::steady_clock::now();
  std::optional<std::string> seen_error;
  // Polls every millisecond because the error is visible only between the stop and the restart,
  // about 300 ms here. The message says that the proxy stopped unexpectedly and is being
  // restarted.
  while (!seen_error && std::chrono::steady_clock::now() - stopped < 5s) {
    auto status = llm_proxy_status(*state_);
    if (!status.running) seen_error = status.error;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(seen_error, std::optional<std::string>("本机 LLM 代理意外停止，正在重新启动"));
  for (int i = 0; i < 500 && !llm_proxy_status(*state_).running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 300ms);
  auto status = llm_proxy_status(*state_);
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.error, std::nullopt);
  // The capability survives the restart, so tools that were set up with it go on working without
  // being configured again.
  EXPECT_EQ(status.local_capability, capability_);
  auto health = call("GET", "/health", std::nullopt);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->body, R"({"running":true,"service":"corvane-link-llm-proxy"})");

  // Stopped on purpose, it stays down.
  stop_llm_proxy_listener(*state_);
  // 300 ms + 200 ms = 500 ms, past the moment at which an unplanned stop would have led to a new
  // listener. An empty slot after that shows that the two kinds of stop are told apart.
  std::this_thread::sleep_for(config.restart_delay + 200ms);
  auto guard = state_->listener.lock();
  EXPECT_EQ(**guard, nullptr) << "a listener stopped on purpose was bound again";
  EXPECT_EQ(llm_proxy_status(*state_).error, std::nullopt);
}

// The counterpart of the shared token recovery, for device assertions: requests that arrive while
// a fetch is under way wait for its result and do not start their own. It uses the state's real
// fetch against a fake service, so the count is taken where the requests arrive.
TEST_F(LlmProxyTest, TenSimultaneousRequestsCauseOneAssertionFetch) {
#ifdef _WIN32
  platform::testing::ScopedRegistry registry;  // the machine GUID set here is the test's own
#endif
  // The real fetch sends an identifier of the machine, so the value it is derived from has to
  // exist before the first request.
  auto machine = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                               "SOFTWARE\\Microsoft\\Cryptography");
  ASSERT_TRUE(machine && machine->set_value("MachineGuid", platform::RegistryValue::string_value("guid-1")));
  auto api = testkit::FakeProvisioningApi::start("primary-token");
  ASSERT_NE(api, nullptr);
  // The first answer is slow, so that every request finds the fetch under way.
  api->fail_next("POST", "/api/v1/llm/device-assertion",
                 {testkit::FakeReply::json(200, R"({"assertion":"slow-assertion","expires_at":)" +
                                                    std::to_string(unix_now_seconds() + 300) + "}")
                      .after(200ms)});
  start_proxy();
  (*state_->settings->lock())->provision_api_url = api->base_url() + "/";
  // The function is stored inside the state it needs. Capturing a shared pointer would make the
  // state own itself and never be freed, hence the weak one, turned into a shared pointer for each
  // call.
  state_->fetch_device_assertion = [weak = std::weak_ptr<LlmProxyState>(state_)](std::string token,
                                                                                 std::uint64_t epoch) {
    return fetch_device_assertion_from_api(weak.lock(), std::move(token), epoch);
  };
  std::vector<std::future<Result<net::HttpResponse>>> pending;
  for (int i = 0; i < 10; ++i) {
    pending.push_back(std::async(std::launch::async, [&] {
      return call("POST", "/v1/chat/completions", bearer(),
                  R"({"model":"corvane-chat","messages":[{"role":"user","content":"hi"}]})");
    }));
  }
  for (auto& one : pending) {
    auto reply = one.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200) << reply->body;
  }
  EXPECT_EQ(api->requests("POST", "/api/v1/llm/device-assertion").size(), 1u);
  auto seen = gateway_->model_requests();
  ASSERT_EQ(seen.size(), 10u);
  for (const auto& one : seen)
    EXPECT_EQ(one.header("x-corvane-device-assertion").value_or(""), "slow-assertion");
}

// Tests the cache without a listener: a state is enough, and the fetch is a local function whose
// answer the test changes between calls through the captured variables.
TEST_F(LlmProxyTest, AssertionRenewalMarginAndValidity) {
  state_ = init_llm_proxy_state(primary_, model_, make_settings_cell(AppSettings{}), LlmProxyConfig{});
  std::int64_t next_expiry = 0;
  std::string next_assertion = "fresh";
  int fetches = 0;
  state_->fetch_device_assertion =
      [&](std::string, std::uint64_t) -> asio::awaitable<std::variant<DeviceAssertionAnswer, LlmProxyError>> {
    ++fetches;
    co_return DeviceAssertionAnswer{next_assertion, next_expiry};
  };
  auto cache = [&](std::int64_t expires_at) {
    auto guard = state_->assertion_cache.lock();
    **guard = AssertionCacheEntry{"primary-token", "cached", expires_at};
  };
  next_expiry = unix_now_seconds() + 300;
  // Marks both sides of the renewal margin: with 31 s left the cached assertion is used and
  // nothing is fetched, with 30 s left it is renewed. An assertion is thus not handed out when it
  // could lapse on the way.
  cache(unix_now_seconds() + 31);
  EXPECT_EQ(std::get<std::string>(run_on_runtime(acquire_device_assertion(state_))), "cached");
  EXPECT_EQ(fetches, 0);
  cache(unix_now_seconds() + 30);
  EXPECT_EQ(std::get<std::string>(run_on_runtime(acquire_device_assertion(state_))), "fresh");
  EXPECT_EQ(fetches, 1);

  // Answers that are expired or blank are refused; neither is cached.
  const auto expired =
      LlmProxyError::make(llm_codes::kControlPlaneInvalidResponse, llm_messages::kControlPlaneExpired, 503);
  // An entry that expired long ago forces a fetch in the following calls. Had the refused answer
  // been cached, the call with the blank assertion would not reach the fetch.
  cache(0);
  next_expiry = unix_now_seconds();
  EXPECT_EQ(std::get<LlmProxyError>(run_on_runtime(acquire_device_assertion(state_))), expired);
  next_expiry = unix_now_seconds() + 300;
  next_assertion = "   ";
  EXPECT_EQ(std::get<LlmProxyError>(run_on_runtime(acquire_device_assertion(state_))), expired);

  // A clean-up during the fetch: nothing is cached and the call fails as a lapsed sign-in.
  next_assertion = "late";
  // Simulates a sign-out at the worst moment: the cache is cleared while the fetch runs, and the
  // fetch then succeeds. Storing "late" would bring an assertion of the old session into the new
  // one.
  state_->fetch_device_assertion =
      [&](std::string, std::uint64_t) -> asio::awaitable<std::variant<DeviceAssertionAnswer, LlmProxyError>> {
    clear_device_assertion_cache(*state_);
    co_return DeviceAssertionAnswer{next_assertion, next_expiry};
  };
  EXPECT_EQ(std::get<LlmProxyError>(run_on_runtime(acquire_device_assertion(state_))),
            LlmProxyError::make(llm_codes::kAuthRequired, llm_messages::kSignInExpired, 401));
  EXPECT_FALSE(**state_->assertion_cache.lock());
}

// The state's own fetch against the fake provisioning API.
class DeviceAssertionFetchTest : public ::testing::Test {
 protected:
  // The machine's identifier, the fake service and a valid primary token must be there before the
  // state is built. The two slashes after the base URL check that they are trimmed before the path
  // is added, and a retry delay of 10 ms keeps the cases with two attempts short. The model
  // token's cell stays empty, as no request is forwarded here.
  void SetUp() override {
    env_.set("APPDATA", data_.path().string());
    env_.set("CORVANE_MACHINE_ROOT", (data_.path() / "machine").string());
    auto machine = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                                 "SOFTWARE\\Microsoft\\Cryptography");
    ASSERT_TRUE(machine &&
                machine->set_value("MachineGuid", platform::RegistryValue::string_value("guid-1")));
    api_ = testkit::FakeProvisioningApi::start("primary-token");
    ASSERT_NE(api_, nullptr);
    primary_ = make_token_cell();
    put_token(primary_, "primary-token", unix_now_seconds() + 3600);
    LlmProxyConfig config;
    config.assertion_retry_delay = 10ms;
    state_ = init_llm_proxy_state(primary_, make_token_cell(),
                                  make_settings_cell(AppSettings{api_->base_url() + "//", "corp"}), config);
  }

  // Clears the cache first so that a call really goes to the service; otherwise a good answer from
  // one case would hide the next case's reply.
  std::variant<std::string, LlmProxyError> acquire() {
    clear_device_assertion_cache(*state_);
    return run_on_runtime(acquire_device_assertion(state_));
  }
  // Counts from the start of the test, so a test with several cases must compare with the count
  // taken before each one.
  std::size_t fetches() const { return api_->requests("POST", kPath).size(); }

  static constexpr std::string_view kPath = "/api/v1/llm/device-assertion";
#ifdef _WIN32
  platform::testing::ScopedRegistry registry_;  // the test's own machine GUID
#endif
  platform::testing::TempFolder data_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<testkit::FakeProvisioningApi> api_;
  TokenCell primary_;
  std::shared_ptr<LlmProxyState> state_;
};

// Two calls lead to one request, so the second was answered from the cache. This is why the test
// does not use acquire(), which would clear it in between.
TEST_F(DeviceAssertionFetchTest, AGoodAnswerIsUsedAndCached) {
  EXPECT_EQ(std::get<std::string>(run_on_runtime(acquire_device_assertion(state_))), "fake-assertion");
  EXPECT_EQ(std::get<std::string>(run_on_runtime(acquire_device_assertion(state_))), "fake-assertion");
  auto seen = api_->requests("POST", kPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer primary-token");
  EXPECT_EQ(seen[0].header("content-type").value_or(""), "application/json");
  EXPECT_EQ(seen[0].header("x-request-id").value_or("").size(), 36u);
  auto body = parse_json_strict(seen[0].body);
  // The body holds the machine id and nothing else. The id is 64 lowercase hexadecimal digits, so
  // the machine's own identifier ("guid-1" here) is not sent in plain form.
  ASSERT_TRUE(body && body->is_object() && body->size() == 1u);
  const std::string machine_id = (*body)["machine_id"];
  EXPECT_EQ(machine_id.size(), 64u);
  EXPECT_EQ(machine_id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(DeviceAssertionFetchTest, StatusesAndAnswersMapToTheProxyErrors) {
  const auto unavailable =
      LlmProxyError::make(llm_codes::kControlPlaneUnavailable, llm_messages::kControlPlaneFailed, 503);
  const auto invalid =
      LlmProxyError::make(llm_codes::kControlPlaneInvalidResponse, llm_messages::kControlPlaneInvalid, 503);
  const auto expired = LlmProxyError::make(llm_codes::kAuthRequired, llm_messages::kSignInExpired, 401);
  const std::string future = std::to_string(unix_now_seconds() + 300);
  struct Case {
    std::string name;
    std::vector<testkit::FakeReply> replies;
    std::optional<LlmProxyError> error;  // none: the answer "ok"
    // In each case this equals the number of queued replies. A case that made fewer attempts would
    // leave a reply behind for the next one, which the count check reveals at the right place.
    std::size_t attempts;
  };
  // A 408 or a 5xx may pass, so it is tried once more; 401, 403 and 429 are final at the first
  // answer. After a retry the last reply decides: 408 then 401 is reported as an expired sign-in.
  // Among the 200 answers, additional members are accepted, while a missing or quoted expiry, text
  // after the object and an answer of over 70,000 bytes are invalid and not retried.
  const std::vector<Case> cases = {
      {"401", {testkit::FakeReply::json(401, "{}")}, expired, 1},
      {"403",
       {testkit::FakeReply::json(403, "{}")},
       LlmProxyError::make(llm_codes::kDeviceRequired, llm_messages::kDeviceNotEnrolled, 403),
       1},
      {"other 4xx", {testkit::FakeReply::json(429, "{}")}, unavailable, 1},
      {"5xx twice",
       {testkit::FakeReply::json(502, "{}"), testkit::FakeReply::json(503, "{}")},
       unavailable,
       2},
      {"408 then 401",
       {testkit::FakeReply::json(408, "{}"), testkit::FakeReply::json(401, "{}")},
       expired,
       2},
      {"5xx then good",
       {testkit::FakeReply::json(500, "{}"),
        testkit::FakeReply::json(200, R"({"assertion":"ok","expires_at":)" + future + "}")},
       std::nullopt,
       2},
      {"extra members",
       {testkit::FakeReply::json(200, R"({"assertion":"ok","expires_at":)" + future + R"(,"other":[1]})")},
       std::nullopt,
       1},
      {"not JSON", {testkit::FakeReply::json(200, "<html>")}, invalid, 1},
      {"missing expiry", {testkit::FakeReply::json(200, R"({"assertion":"ok"})")}, invalid, 1},
      {"string expiry",
       {testkit::FakeReply::json(200, R"({"assertion":"ok","expires_at":")" + future + "\"}")},
       invalid,
       1},
      {"text after the object",
       {testkit::FakeReply::json(200, R"({"assertion":"ok","expires_at":)" + future + "} x")},
       invalid,
       1},
      {"too large",
       {testkit::FakeReply::json(
           200, R"({"assertion":")" + std::string(70000, 'a') + R"(","expires_at":)" + future + "}")},
       invalid,
       1},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const std::size_t before = fetches();
    // Despite its name this queues whatever replies are given, the good ones included; they are
    // used in order.
    api_->fail_next("POST", std::string(kPath), one.replies);
    auto outcome = acquire();
    if (one.error) {
      ASSERT_TRUE(std::holds_alternative<LlmProxyError>(outcome));
      EXPECT_EQ(std::get<LlmProxyError>(outcome), *one.error);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << std::get<LlmProxyError>(outcome).message;
      EXPECT_EQ(std::get<std::string>(outcome), "ok");
    }
    EXPECT_EQ(fetches() - before, one.attempts);
  }
}

TEST_F(DeviceAssertionFetchTest, AnUnreachableServiceIsTriedTwice) {
  LogCapture log;
  auto closed = testkit::FakeHttpServer::start();
  ASSERT_NE(closed, nullptr);
  const std::string closed_url = closed->url();
  // The address is noted before the stop, which leaves a real port with no one listening. The
  // settings are changed after the state was built, so the fetch must read them when it runs.
  closed->stop();
  (*state_->settings->lock())->provision_api_url = closed_url;
  EXPECT_EQ(
      std::get<LlmProxyError>(acquire()),
      LlmProxyError::make(llm_codes::kControlPlaneUnavailable, llm_messages::kControlPlaneUnreachable, 503));
  // One line about retrying means two attempts, the second without a third to follow.
  EXPECT_EQ(log.count("LLM device assertion request failed; retrying"), 1u);
  EXPECT_EQ(log.count("total_elapsed_ms"), 1u);
}

TEST_F(DeviceAssertionFetchTest, NoRetryOnceTheSessionChanged) {
  api_->fail_next("POST", std::string(kPath), {testkit::FakeReply::json(503, "{}")});
  // Taken before the clean-up, which moves the state on to another epoch. The fetch is then
  // started with the old number, as if the user had signed out while it was under way.
  const std::uint64_t stale = state_->assertion_epoch.load();
  clear_device_assertion_cache(*state_);
  auto outcome = run_on_runtime(fetch_device_assertion_from_api(state_, "primary-token", stale));
  EXPECT_EQ(std::get<LlmProxyError>(outcome),
            LlmProxyError::make(llm_codes::kAuthRequired, llm_messages::kSignInExpired, 401));
  // A 503 would normally be tried again. With the session changed, a second attempt would serve no
  // one, and the result is a lapsed sign-in and not an unavailable service.
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(LlmProxyTest, ProbeListsSortedDistinctValidModels) {
  start_proxy();
  // Each entry exercises a rule. "b" comes twice and the first one counts. 128000.0, "4096", -1
  // and "yes" have the wrong type or range: the value is dropped but the model stays. An id that
  // is empty, missing or contains a space or characters outside ASCII drops the entry, as does one
  // that is no object.
  gateway_->set_models_json(R"([
    {"id":"b","context_window":128000,"max_output_tokens":4096,"capabilities":{"reasoning":true,"tools":false}},
    {"id":"a:1","context_window":128000.0,"max_output_tokens":"4096"},
    {"id":"a","context_window":-1,"capabilities":{"vision":"yes"}},
    {"id":"b","context_window":1},
    {"id":"has space"},{"id":"模型"},{"id":""},{"name":"no id"},7])");
  auto models = run_on_runtime(probe_llm_proxy_models(state_));
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 3u);
  // Sorted by id, "a" comes before "a:1" and both before "b", although the gateway listed them
  // otherwise. Unknown values stay unset, which is different from false: "b" reports tools as
  // false and vision as unknown.
  EXPECT_EQ((*models)[0],
            (ModelCatalogEntry{"a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((*models)[1].id, "a:1");
  EXPECT_EQ((*models)[1].context_window, std::nullopt);
  EXPECT_EQ((*models)[2], (ModelCatalogEntry{"b", 128000, 4096, true, false, std::nullopt}));
  // Unknown values are written as null and not left out, so the reader of this JSON finds the same
  // members for every model.
  EXPECT_EQ(
      to_compact_json(model_catalog_entry_to_json((*models)[2])),
      R"({"id":"b","context_window":128000,"max_output_tokens":4096,"supports_reasoning":true,"supports_tools":false,"supports_vision":null})");

  // A failure of the gateway passes its message on.
  gateway_->fail_next(GatewayFailure::rate_limited);
  auto limited = run_on_runtime(probe_llm_proxy_models(state_));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "Rate limit reached");
}

TEST_F(LlmProxyTest, ProbeAndStatusBeforeTheStart) {
  state_ = init_llm_proxy_state(primary_, model_, make_settings_cell(AppSettings{}), LlmProxyConfig{});
  auto probed = run_on_runtime(probe_llm_proxy_models(state_));
  ASSERT_FALSE(probed);
  // The message tells the user that the local model proxy is starting and to try again later; the
  // probe does not wait for a listener.
  EXPECT_EQ(probed.error().message(), "Corvane Zuro 本机模型代理正在启动，请稍后重试");
  EXPECT_EQ(
      to_compact_json(llm_proxy_status_to_json(llm_proxy_status(*state_))),
      R"({"running":false,"initializing":false,"base_url":"http://127.0.0.1:17631/v1","local_capability":"","mcp_launcher_path":null,"error":null})");
}

TEST(LocalCapability, CreatedOnceKeptWhenValidReplacedWhenNot) {
  platform::testing::ScopedObjectNamespace object_namespace;
  platform::testing::TempFolder data;
  platform::testing::ScopedEnv env;
  env.set("APPDATA", data.path().string());
  auto created = load_or_create_local_capability();
  ASSERT_TRUE(created) << created.error().message();
  // "cvlink_" has 7 characters and is followed by 64 hexadecimal digits, the length of two UUIDs
  // without hyphens: 7 + 64 = 71.
  EXPECT_EQ(created->size(), 71u);
  EXPECT_TRUE(created->starts_with("cvlink_"));
  EXPECT_EQ(created->find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ((*created)[7 + 12], '4');  // version nibble of the first UUID
  auto dir = resolve_app_data_dir();
  ASSERT_TRUE(dir);
  auto entries = platform::list_directory(*dir);
  ASSERT_TRUE(entries);
  // The value is staged in a ".partial" file before it gets its final name; after a successful
  // creation none may be left, since it would hold the same secret.
  for (const auto& entry : *entries) EXPECT_FALSE(entry.name.ends_with(".partial")) << entry.name;

  // A line ending added by an editor is tolerated when reading, and the file is left as it is: a
  // valid capability is not rewritten, as tools may already be using it.
  ASSERT_TRUE(write_app_data_file(kLocalCapabilityFileName, *created + "\r\n"));
  EXPECT_EQ(*load_or_create_local_capability(), *created);
  EXPECT_EQ(**read_app_data_file(kLocalCapabilityFileName), *created + "\r\n");

  // One value is too short (69 of 71 characters), one has the prefix in capitals and one has
  // something appended. Each is replaced as a whole and not repaired, and the new value must also
  // be on disk, or the next start would produce another.
  for (std::string bad : {created->substr(0, 69), "CVLINK_" + created->substr(7), *created + "-x"}) {
    ASSERT_TRUE(write_app_data_file(kLocalCapabilityFileName, bad));
    auto replaced = load_or_create_local_capability();
    ASSERT_TRUE(replaced);
    EXPECT_NE(*replaced, bad);
    EXPECT_TRUE(is_valid_local_capability(*replaced));
    EXPECT_EQ(**read_app_data_file(kLocalCapabilityFileName), *replaced);
  }
}

#ifndef _WIN32  // Windows has no fork: the killed creator runs in a forked child
// A creator killed after staging the capability leaves the staged file (it holds the secret);
// the next creator removes it.
TEST(LocalCapability, TheNextCreatorRemovesWhatAKilledCreatorStaged) {
  platform::testing::ScopedObjectNamespace object_namespace;
  platform::testing::TempFolder data;
  platform::testing::ScopedEnv env;
  env.set("APPDATA", data.path().string());
  const auto dir = resolve_app_data_dir().value();
  // The injected fault ends the child at the flush of the capability file, when the content has
  // been written but the file does not have its final name yet. A forked child is needed because
  // the whole process has to die without running any clean-up.
  platform::testing::ForkedChild creator([](platform::testing::ForkedChild&) {
    platform::inject_file_fault(platform::FileFault{
        platform::FileOp::flush, std::string(kLocalCapabilityFileName), 0, -1, /*end_process=*/true});
    return load_or_create_local_capability() ? 0 : 1;
  });
  // The child was ended by signal 9, reported as a negative number. A result of 0 or 1 would mean
  // that the fault did not strike and that the test proves nothing.
  ASSERT_EQ(creator.wait(), -9);
  ASSERT_EQ(platform::list_directory(dir).value().size(), 1u) << "the staged capability";
  ASSERT_TRUE(load_or_create_local_capability());
  const auto left = platform::list_directory(dir).value();
  // One file again, but now with the final name: the leftover is gone and the new capability is in
  // place.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, kLocalCapabilityFileName);
}
#endif

// Several starts at once must not each keep a value of their own: a tool given one of the losers
// would be refused. All four results have to be equal to each other and to what the file holds.
TEST(LocalCapability, ConcurrentCreatorsAgreeOnOneValue) {
  platform::testing::ScopedObjectNamespace object_namespace;
  platform::testing::TempFolder data;
  platform::testing::ScopedEnv env;
  env.set("APPDATA", data.path().string());
  std::vector<std::future<Result<std::string>>> creators;
  for (int i = 0; i < 4; ++i)
    creators.push_back(std::async(std::launch::async, load_or_create_local_capability));
  std::set<std::string> values;
  for (auto& creator : creators) {
    auto value = creator.get();
    ASSERT_TRUE(value) << value.error().message();
    values.insert(*value);
  }
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(**read_app_data_file(kLocalCapabilityFileName), *values.begin());
}

// Probing the models waits for the gateway, so it is registered with a task body, while the status
// is read from memory and answered inline. A command registered in the wrong mode would leave the
// body tested here empty.
TEST(LlmProxyCommands, RegisterWithTheirRunModes) {
  CommandRegistry registry;
  ASSERT_TRUE(register_llm_proxy_commands(registry));
  ASSERT_NE(registry.find("verify_llm_proxy"), nullptr);
  EXPECT_TRUE(registry.find("verify_llm_proxy")->task_body);
  ASSERT_NE(registry.find("get_llm_proxy_status"), nullptr);
  EXPECT_TRUE(registry.find("get_llm_proxy_status")->inline_body);
}

TEST(GatewayBaseUrl, AcceptsOnlyUncredentialedHttpUrls) {
  LogCapture log;
  const std::string built_in = "http://built-in.test";
  struct Case {
    std::optional<std::string> value;
    std::string expected;
    bool warns;
  };
  // Unset and blank both mean "not configured" and fall back silently; a value that is present but
  // unusable falls back with a warning. Slashes at the end are trimmed, the rest is kept as
  // written, including "HTTP" in capitals. A query or fragment cannot be part of a base to which
  // paths are appended.
  const std::vector<Case> cases = {
      {std::nullopt, built_in, false},
      {"   ", built_in, false},
      {"  https://gw.test/api///  ", "https://gw.test/api", false},
      {"HTTP://gw.test/", "HTTP://gw.test", false},
      {"ftp://gw.test", built_in, true},
      {"http://user@gw.test", built_in, true},
      {"http://user:pw@gw.test", built_in, true},
      {"/relative/path", built_in, true},
      {"http://gw.test/?q=1", built_in, true},
      {"http://gw.test/#frag", built_in, true},
  };
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_gateway_base_url(c.value, built_in), c.expected) << c.value.value_or("<unset>");
    if (c.warns) ++warnings;
    EXPECT_EQ(log.count("invalid LLM gateway configuration; using the built-in gateway"), warnings)
        << c.value.value_or("<unset>");
  }
}

TEST(GatewayForwarding, ErrorChainsAndRetryClassification) {
  // 1500 bytes is the most that is kept: at exactly 1500 nothing is cut, beyond it the text is
  // shortened and "..." added. In the third case the character starts at byte 1499 and would end
  // at 1502, so the cut falls back to 1499 and the log stays valid UTF-8.
  EXPECT_EQ(format_error_chain(Error(std::string(1500, 'x'))), std::string(1500, 'x'));
  EXPECT_EQ(format_error_chain(Error(std::string(1600, 'x'))), std::string(1500, 'x') + "...");
  // A cut inside a three-byte character moves back to its start.
  EXPECT_EQ(format_error_chain(Error(std::string(1499, 'x') + "模型")), std::string(1499, 'x') + "...");
  // The text is searched without regard to case. The result decides whether a request may be sent
  // again, so an error about the request itself, such as a bad header value, must not match.
  EXPECT_TRUE(is_gateway_connection_error(Error("send: Connection RESET by peer")));
  EXPECT_FALSE(is_gateway_connection_error(Error("invalid header value")));
  EXPECT_TRUE(is_forward_excluded_header("X-Corvane-Device-Assertion"));
  EXPECT_FALSE(is_forward_excluded_header("content-type"));
  // Set-Cookie is not a hop-by-hop field in HTTP itself, but the proxy treats it as one, so
  // cookies are not passed through.
  EXPECT_TRUE(is_hop_by_hop_header("Set-Cookie"));
  EXPECT_FALSE(is_hop_by_hop_header("x-request-id"));
}

// The message is written out here, while the other tests take it from the constant. A changed
// wording or a broken encoding therefore fails in this test even though the others would follow
// the change.
TEST(ProxyErrorBody, CompactUtf8OpenAiShape) {
  auto response =
      openai_error_body(LlmProxyError::make(llm_codes::kRouteNotFound, llm_messages::kRouteNotFound, 404));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body,
            "{\"error\":{\"code\":\"LLM_ROUTE_NOT_FOUND\",\"message\":\"本机模型代理不支持该路径\",\"type\":"
            "\"corvane_link_error\"}}");
  EXPECT_EQ(response.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(response.headers.size(), 1u);
}

}  // namespace
}  // namespace corvane::client
