/*
 * Exercises HttpClient over loopback connections. Tests in the fixture register canned replies on
 * a fake server, send requests through a client built from quick() options, and then compare the
 * returned reply or error kind with what the server recorded. Recorded requests are read by index
 * in arrival order, so adding or moving a send shifts the indexes checked later in that test. The
 * connection pool tests go further and tell reuse from reconnection by the client port or
 * connection number seen at the other end, with a scripted peer where exact bytes and their timing
 * matter.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/net_error.h"
#include "platform/testing/scoped_env.h"
#include "quick_client.h"
#include "testkit/http_fake.h"
#include "testkit/scripted_peer.h"

namespace corvane::net {
namespace {

using testkit::FakeHttpServer;
using testkit::FakeReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  // Starting a server and stopping it again yields a port number that could really be bound a
  // moment ago. The number is read before the stop, while the server still holds it.
  auto fake = FakeHttpServer::start();
  const auto port = fake->port();
  fake->stop();
  return port;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
// carry over and seen[0] is the test's own first request.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeHttpServer::start();
    // A fatal failure in SetUp keeps the test body from running, which is why the tests use fake_
    // without checking it again.
    ASSERT_NE(fake_, nullptr);
  }

  // Sets the method and URL only. Tests add headers, a body or a cancel flag themselves, so
  // whatever else reaches the server was put there by the client.
  HttpRequest request(std::string method, std::string path) const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = fake_->url(path);
    return r;
  }

  std::unique_ptr<FakeHttpServer> fake_;
};

TEST_F(HttpClientTest, SendsRequestAndReadsReply) {
  // The escaped slash must travel unchanged. For /v1/jobs/a%2Fb?x=1 the server has to see the path
  // with %2F intact, the query x=1 separately, and a single task_id that decodes to a/b. A client
  // that decoded the path would turn one segment into two.
  fake_->on("GET", "/v1/jobs/{task_id}",
            FakeReply::json(200, R"({"state":"done"})").with_header("X-Request-Id", "r1"));
  HttpRequest r = request("GET", "/v1/jobs/a%2Fb?x=1");
  r.headers.add("Authorization", "Bearer tok");
  r.headers.add("X-Empty", "");
  // The client is a temporary that is gone after this statement, so the reply read below must not
  // depend on it.
  auto reply = HttpClient(quick()).send(r);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"state":"done"})");
  // The name was set as X-Request-Id and is read in lower case: the spelling of a header name must
  // not affect the lookup.
  EXPECT_EQ(reply->headers.get("x-request-id"), "r1");
  EXPECT_EQ(reply->headers.get("content-type"), "application/json");

  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/jobs/a%2Fb");
  EXPECT_EQ(seen[0].param("task_id"), "a/b");
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen[0].headers.contains("user-agent"));
  // A GET without a body must not announce a length, not even zero. The upload test below shows
  // the contrast with an empty body.
  EXPECT_FALSE(seen[0].headers.contains("content-length"));
  EXPECT_FALSE(seen[0].headers.contains("content-type"));
  EXPECT_FALSE(seen[0].headers.contains("expect"));
}

TEST_F(HttpClientTest, ErrorStatusesAreRepliesAndRedirectsAreNotFollowedByDefault) {
  fake_->on("POST", "/oidc/token", FakeReply::json(400, R"({"error":"invalid_grant"})"));
  fake_->on("GET", "/moved", FakeReply::text(302, "moved elsewhere").with_header("Location", "/target"));
  fake_->on("GET", "/target", FakeReply::text(200, "arrived"));

  HttpRequest token = request("POST", "/oidc/token");
  token.body = std::string("grant_type=refresh_token");
  auto reply = HttpClient(quick()).send(token);
  // ok() means that an exchange was completed, not that the server was content. Callers have to
  // look at status to find the 400, and the error body stays readable.
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, R"({"error":"invalid_grant"})");

  auto moved = HttpClient(quick()).send(request("GET", "/moved"));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->headers.get("location"), "/target");

  ClientOptions follow = quick();
  // Reaching /target takes one hop, so a limit of 2 leaves one to spare. This checks that
  // following works, not what happens at the limit.
  follow.max_redirects = 2;
  auto followed = HttpClient(follow).send(request("GET", "/moved"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
}

TEST_F(HttpClientTest, SendsEveryKindOfBodyWithItsLength) {
  // The wildcard method lets one route take the POST, PUT and DELETE requests below.
  fake_->on("*", "/upload", FakeReply::text(200, "ok"));
  const HttpClient client(quick());

  HttpRequest form = request("POST", "/upload");
  form.headers.add("Content-Type", "application/x-www-form-urlencoded");
  form.body = std::string("grant_type=authorization_code&code=abc");

  // The size is 3,145,735 bytes, seven past a round 3 MiB, so the transfer cannot end neatly on a
  // power-of-two buffer boundary.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Puts a marker letter at the start of each 4096-byte block so that lost or swapped blocks
  // change the content. Offset 0 gives 'a', 4096 gives 'o' (4096 % 26 is 14) and 8192 gives 'c'.
  // The remainders are even, so a marker never equals the filler 'x', which is letter 23.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  HttpRequest borrowed = request("PUT", "/upload");
  // The span does not own its characters: big must stay alive and unchanged until the request has
  // been sent.
  borrowed.body = std::span<const char>(big.data(), big.size());

  HttpRequest empty = request("PUT", "/upload");
  // An empty string is still a body and is expected to send Content-Length: 0, whereas the DELETE
  // below sets no body and must send no such header.
  empty.body = std::string();

  // The reader keeps its position here by reference and does not rewind. This request can
  // therefore be sent once; a second send would start at the end and produce 0 bytes.
  std::size_t offset = 0;
  HttpRequest streamed = request("PUT", "/upload");
  streamed.body = StreamedBody{
      big.size(), [&](std::span<char> buffer) -> Result<std::size_t> {
        // Returns at most 10,000 bytes per call even when the buffer has room for more, so the
        // client must keep calling after a partly filled buffer. With large enough buffers that is
        // 314 full pieces and a last one of 5,735 bytes.
        const std::size_t n = std::min<std::size_t>({buffer.size(), big.size() - offset, 10'000});
        std::copy_n(big.data() + offset, n, buffer.data());
        offset += n;
        return n;
      }};

  HttpRequest no_body = request("DELETE", "/upload");

  // Pointers avoid copying the requests into the initializer list. The order here fixes the
  // meaning of seen[0] to seen[4] below.
  for (const HttpRequest* r : {&form, &borrowed, &empty, &streamed, &no_body}) {
    auto reply = client.send(*r);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
  }
  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "grant_type=authorization_code&code=abc");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("content-length"), std::to_string(big.size()));
  EXPECT_FALSE(seen[1].headers.contains("content-type"));
  EXPECT_FALSE(seen[1].headers.contains("expect"));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of over three million
  // characters.
  EXPECT_TRUE(seen[1].body == big);
  EXPECT_EQ(seen[2].header("content-length"), "0");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_TRUE(seen[3].body == big);
  EXPECT_EQ(seen[4].method, "DELETE");
  EXPECT_FALSE(seen[4].headers.contains("content-length"));
}

TEST_F(HttpClientTest, BodyReaderFailuresEndTheRequest) {
  fake_->on("PUT", "/upload", FakeReply::text(200, "ok"));
  HttpRequest failing = request("PUT", "/upload");
  // The reader's own error text has to survive into the error returned by send, so that the caller
  // learns why the upload stopped.
  failing.body = StreamedBody{10, [](std::span<char>) -> Result<std::size_t> { return Error("disk gone"); }};
  auto reply = HttpClient(quick()).send(failing);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(contains(reply.error().message(), "disk gone")) << reply.error().message();

  HttpRequest short_body = request("PUT", "/upload");
  // Returning 0 while 10 announced bytes are still owed counts as a premature end of the body. The
  // request must fail rather than wait or send less than its stated length.
  short_body.body = StreamedBody{10, [](std::span<char>) -> Result<std::size_t> { return std::size_t{0}; }};
  reply = HttpClient(quick()).send(short_body);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(contains(reply.error().message(), "instead of the announced 10")) << reply.error().message();
}

TEST_F(HttpClientTest, TimeOutsAreBoundedAndClassified) {
  fake_->on("GET", "/hang", FakeReply::hang_forever());
  FakeReply slow_body;
  slow_body.chunks = {"first", "second"};
  // The gap between the chunks is ten times the 300 ms body limit, so that limit expires while the
  // reply is still incomplete.
  slow_body.chunk_interval = 3'000ms;
  fake_->on("GET", "/slow-body", slow_body);

  struct Case {
    const char* name;
    const char* path;
    ClientOptions options;
    const char* text;
  };
  ClientOptions total = quick(300ms);
  // The two narrower limits are tested under a 20 s overall limit, so that the overall one cannot
  // expire first and produce the wrong message.
  ClientOptions until_reply = quick(20'000ms);
  until_reply.response_timeout = 300ms;
  ClientOptions body = quick(20'000ms);
  body.body_timeout = 300ms;
  // Zero means that the time is already up, not that there is no limit.
  ClientOptions zero = quick(0ms);
  const Case cases[] = {
      {"zero time-out", "/hang", zero, "operation timed out after 0ns"},
      {"whole exchange", "/hang", total, "operation timed out after 300ms"},
      {"until the reply", "/hang", until_reply, "no reply within 300ms"},
      {"reading the body", "/slow-body", body, "reading the reply body timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    auto reply = HttpClient(c.options).send(request("GET", c.path));
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(net_error_kind(reply.error()), NetErrorKind::timeout) << reply.error().message();
    // Adding context wraps the error in more text; the time-out must still be recognisable
    // afterwards.
    EXPECT_TRUE(is_timeout(reply.error().context("ocr submit")));
    EXPECT_TRUE(contains(reply.error().message(), c.text)) << reply.error().message();
    EXPECT_TRUE(contains(reply.error().message(), "GET " + fake_->url(c.path) + ": "))
        << reply.error().message();
    // The bound is five times the 300 ms limits but half the 3 s chunk interval, so a client that
    // noticed its time-out only when the second chunk arrived would fail here.
    EXPECT_LT(elapsed, 1'500ms);
  }
}

TEST_F(HttpClientTest, TransportFailuresAreClassified) {
  fake_->on("GET", "/drop", FakeReply::drop_connection());
  const auto port = closed_port();

  struct Case {
    std::string url;
    NetErrorKind kind;
    std::string text;
  };
  // The first expected text has ": connection refused" straight after /x, so the query must have
  // been cut from the message. The https case speaks TLS to a plain HTTP server, which makes the
  // handshake fail. The last two URLs must be rejected as URLs, not reported as failed
  // connections.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/x?token=secret", NetErrorKind::connect,
       "GET http://127.0.0.1:" + std::to_string(port) + "/x: connection refused"},
      {"https://127.0.0.1:" + std::to_string(fake_->port()) + "/tls", NetErrorKind::tls, "TLS"},
      {fake_->url("/drop"), NetErrorKind::connection, "connection closed before the exchange was complete"},
      {"http://127.0.0.1:1/a b", NetErrorKind::invalid_url, "invalid URL: "},
      {"ftp://127.0.0.1/x", NetErrorKind::invalid_url, "unsupported scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // No method is set, yet the first case expects a message starting with GET, so the test also
    // relies on GET being the default.
    HttpRequest r;
    r.url = c.url;
    auto reply = HttpClient(quick()).send(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(net_error_kind(reply.error()), c.kind) << reply.error().message();
    EXPECT_TRUE(contains(reply.error().message(), c.text)) << reply.error().message();
    EXPECT_FALSE(contains(reply.error().message(), "secret"));
  }
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
  // The explicit length 3 keeps the NUL inside the value. Built from the bare literal, the string
  // would stop at "a" and be a valid header. The line break case would otherwise smuggle a second
  // header into the request.
  for (auto [name, value] : {std::pair<std::string, std::string>{"X-Token", "a\r\nInjected: 1"},
                             {"X-Token", std::string("a\0b", 3)},
                             {"Bad Name", "v"},
                             {"", "v"}}) {
    HttpRequest r = request("GET", "/x");
    r.headers.add(name, value);
    auto reply = HttpClient(quick()).send(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(net_error_kind(reply.error()), NetErrorKind::invalid_request);
  }
  HttpRequest bad_method = request("GE T", "/x");
  EXPECT_EQ(net_error_kind(HttpClient(quick()).send(bad_method).error()), NetErrorKind::invalid_request);
  // A count of zero shows that the requests were refused locally; an error kind alone could also
  // have been assigned after sending.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(HttpClientTest, ReplySizeLimit) {
  // 1000 and 1001 bytes sit on either side of the limit, which is inclusive: a body of exactly
  // max_response_bytes is accepted.
  fake_->on("GET", "/exact", FakeReply::text(200, std::string(1000, 'a')));
  fake_->on("GET", "/over", FakeReply::text(200, std::string(1001, 'a')));
  FakeReply chunked_over;
  // Neither chunk exceeds 1000 bytes, but together they make 1200, so the limit has to be applied
  // to the running total.
  chunked_over.chunks = {std::string(600, 'a'), std::string(600, 'b')};
  fake_->on("GET", "/chunked-over", chunked_over);

  ClientOptions limited = quick();
  limited.max_response_bytes = 1000;
  const HttpClient client(limited);
  auto exact = client.send(request("GET", "/exact"));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body.size(), 1000u);
  for (const char* path : {"/over", "/chunked-over"}) {
    SCOPED_TRACE(path);
    auto reply = client.send(request("GET", path));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(net_error_kind(reply.error()), NetErrorKind::too_large);
    EXPECT_TRUE(contains(reply.error().message(), "exceeds the limit of 1000 bytes"))
        << reply.error().message();

    // Callers that need the status of a reply whose body could not be read keep it.
    HttpRequest keep = request("GET", path);
    keep.keep_reply_on_body_failure = true;
    auto kept = client.send(keep);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->status, 200);
    // What was read before the limit is dropped, not returned as a truncated body. The reason is
    // in body_error, which callers must check before treating an empty body as the server's
    // answer.
    EXPECT_EQ(kept->body, "");
    ASSERT_TRUE(kept->body_error.has_value());
    EXPECT_EQ(net_error_kind(*kept->body_error), NetErrorKind::too_large);
  }
}

TEST_F(HttpClientTest, BrokenReplyBodies) {
  FakeReply cut;
  cut.status = 502;
  cut.chunks = {"partial"};
  // The connection ends after "partial", when the status has arrived but the body is unfinished.
  // By default that makes the whole send fail, even though a 502 was received.
  cut.cut_after_chunks = true;
  fake_->on("GET", "/cut", cut);

  auto reply = HttpClient(quick()).send(request("GET", "/cut"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(net_error_kind(reply.error()), NetErrorKind::connection) << reply.error().message();

  HttpRequest keep = request("GET", "/cut");
  keep.keep_reply_on_body_failure = true;
  auto kept = HttpClient(quick()).send(keep);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->status, 502);
  // As with an oversized reply, the received "partial" is discarded, so a caller cannot mistake it
  // for the full body.
  EXPECT_EQ(kept->body, "");
  ASSERT_TRUE(kept->body_error.has_value());
  EXPECT_EQ(net_error_kind(*kept->body_error), NetErrorKind::connection);
}

TEST_F(HttpClientTest, StreamsTheReplyToASink) {
  FakeReply stream;
  stream.status = 201;
  stream.headers.add("Content-Type", "text/event-stream");
  stream.chunks = {"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"};
  stream.chunk_interval = 20ms;
  fake_->on("POST", "/v1/chat/completions", stream);

  std::vector<std::string> events;
  ResponseSink sink;
  sink.on_headers = [&](int status, const Headers& headers) {
    events.push_back("headers " + std::to_string(status) + " " +
                     std::string(headers.get("content-type").value_or("")));
    return Status();
  };
  sink.on_data = [&](std::string_view data) {
    // The network may split or join chunks, so the test must not count calls. The first data call
    // finds one entry, from the headers, and adds a second; later calls append to it. Data
    // arriving before the headers would leave the wrong text in events[0].
    if (events.size() < 2) events.emplace_back();
    events.back() += data;
    return Status();
  };
  HttpRequest r = request("POST", "/v1/chat/completions");
  r.body = std::string("{}");
  ClientOptions tiny_limit = quick();
  tiny_limit.max_response_bytes = 1;  // does not apply to streamed replies
  auto reply = HttpClient(tiny_limit).send(r, sink);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  // The bytes went to the sink, so the returned reply carries the status but no body.
  EXPECT_EQ(reply->body, "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "headers 201 text/event-stream");
  EXPECT_EQ(events[1], "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");

  // A sink that refuses ends the exchange with its own error.
  sink.on_data = [](std::string_view) -> Status { return Error("client went away"); };
  auto refused = HttpClient(quick()).send(r, sink);
  ASSERT_FALSE(refused.ok());
  // The comparison is exact: the sink's error comes back without the method and URL prefix that
  // the time-out messages carry.
  EXPECT_EQ(refused.error().message(), "client went away");
}

TEST_F(HttpClientTest, CancelFlagEndsTheExchange) {
  fake_->on("GET", "/hang", FakeReply::hang_forever());
  std::atomic<bool> cancel{false};
  HttpRequest r = request("GET", "/hang");
  // The request holds a pointer to the flag, so the flag must outlive the send.
  r.cancel = &cancel;
  std::thread canceller([&] {
    // Waiting for the request to arrive makes the cancellation hit an exchange in progress rather
    // than one that has not begun.
    fake_->wait_for_requests(1, 5'000ms);
    cancel = true;
  });
  auto reply = HttpClient(quick(20'000ms)).send(r);
  // The join has to precede the assertions: a failing ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(net_error_kind(reply.error()), NetErrorKind::cancelled);
}

TEST_F(HttpClientTest, ProxiesFromTheEnvironmentOnlyWhenAsked) {
  fake_->on("GET", "/direct", FakeReply::text(200, "direct"));
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  platform::testing::ScopedEnv env;
  env.set("http_proxy", dead_proxy);
  env.set("HTTP_PROXY", dead_proxy);
  // A no_proxy setting on the machine running the test could exempt loopback addresses, and the
  // request meant for the dead proxy would then succeed directly.
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, std::nullopt);

  auto direct = HttpClient(quick()).send(request("GET", "/direct"));
  ClientOptions from_env = quick();
  from_env.proxy = ProxyMode::environment;
  auto via_env = HttpClient(from_env).send(request("GET", "/direct"));

  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(direct->body, "direct");
  ASSERT_FALSE(via_env.ok());
  // The same URL has just been fetched directly, so a connect failure here shows that the request
  // was sent towards the dead proxy.
  EXPECT_EQ(net_error_kind(via_env.error()), NetErrorKind::connect) << via_env.error().message();
}

// The client-side ports the fake saw, one per request, in arrival order: a repeated port is a
// reused connection.
std::vector<std::uint16_t> client_ports(const FakeHttpServer& fake, std::size_t from = 0) {
  // Passing from skips requests made earlier in a test, so a later phase can be judged on its own.
  std::vector<std::uint16_t> ports;
  const auto requests = fake.requests();
  for (std::size_t i = from; i < requests.size(); ++i) ports.push_back(requests[i].remote_port);
  return ports;
}

// Takes a copy because sorting destroys the arrival order. The sort is needed since std::unique
// drops only adjacent repeats: 5, 7, 5 becomes 5, 5, 7 and counts as 2.
std::size_t distinct(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  return static_cast<std::size_t>(std::unique(ports.begin(), ports.end()) - ports.begin());
}

TEST_F(HttpClientTest, APoolReusesAConnectionUntilItHasIdledTooLongAndNeverKeepsAFailedOne) {
  fake_->on("GET", "/small", FakeReply::text(200, "ok"));
  fake_->on("GET", "/large", FakeReply::text(200, std::string(4096, 'x')));

  // Without a pool every exchange has its own connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HttpClient(quick()).send(request("GET", "/small")).ok());
  EXPECT_EQ(distinct(client_ports(*fake_)), 3u);

  ClientOptions options = quick();
  options.pool = std::make_shared<ConnectionPool>();
  options.tcp_keepalive_idle = 30s;
  const HttpClient pooled(options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pooled.send(request("GET", "/small")).ok());
  // Requests 0 to 2 were the unpooled ones, so the pooled ones start at index 3. The later offsets
  // 6, 7 and 9 continue this count.
  const auto reused = client_ports(*fake_, 3);
  EXPECT_EQ(distinct(reused), 1u);

  // A copy of the options shares the pool.
  ASSERT_TRUE(HttpClient(options).send(request("GET", "/small")).ok());
  EXPECT_EQ(client_ports(*fake_, 6), std::vector<std::uint16_t>{reused.front()});

  // An exchange that fails (here the reply is over the client's limit) gives up its connection.
  ClientOptions tight = options;
  tight.max_response_bytes = 100;
  ASSERT_FALSE(HttpClient(tight).send(request("GET", "/large")).ok());
  ASSERT_TRUE(pooled.send(request("GET", "/small")).ok());
  const auto after_failure = client_ports(*fake_, 7);
  // Entry 0 is the failed /large request, which still went out on the pooled connection; entry 1
  // is the next /small, which must have opened a new one.
  ASSERT_EQ(after_failure.size(), 2u);
  EXPECT_EQ(after_failure[0], reused.front());
  EXPECT_NE(after_failure[1], reused.front());

  // Past its idle lifetime a connection is closed rather than reused.
  ClientOptions brief = quick();
  brief.pool = std::make_shared<ConnectionPool>(ConnectionPoolOptions{.idle_lifetime = 100ms});
  const HttpClient short_lived(brief);
  ASSERT_TRUE(short_lived.send(request("GET", "/small")).ok());
  // The pause is well over the 100 ms idle lifetime, so the two requests must show two different
  // ports.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(short_lived.send(request("GET", "/small")).ok());
  EXPECT_EQ(distinct(client_ports(*fake_, 9)), 2u);
}

// A blocking send does not take a pooled connection on which anything arrived while it was idle:
// the next request would get what came as its answer.
TEST(HttpClientPool, AConnectionOnWhichAnythingArrivedWhileIdleIsNotReused) {
  struct Case {
    std::string name;
    std::string later;  // sent 20 ms after the first answer
    bool close;
    // The connection number expected for the second request, counted from 1: 1 means the first
    // connection was reused, 2 that a new one was opened.
    std::size_t second_connection;
  };
  const std::vector<Case> cases = {
      {"quiet", "", false, 1},
      {"an unsolicited second answer", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nunsought", false, 2},
      {"a stray newline", "\r\n", false, 2},
      {"end of stream", "", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the peer, whose handler refers to it, so that it is destroyed after the
    // peer.
    std::atomic<int> answered{0};
    auto peer = testkit::ScriptedPeer::start([&](const testkit::ScriptedRequest& request) {
      const std::string body = "answer to " + request.target();
      testkit::ScriptedAnswer answer;
      answer.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      // The late bytes or the close follow the first answer only. The second answer is plain in
      // each case, so its body can be checked the same way.
      if (answered++ == 0) {
        answer.pause = 20ms;
        answer.later = c.later;
        answer.close = c.close;
      }
      return answer;
    });
    ASSERT_NE(peer, nullptr);
    ClientOptions options = quick();
    options.pool = std::make_shared<ConnectionPool>();
    const HttpClient pooled(options);
    HttpRequest first;
    first.url = peer->url("/first");
    ASSERT_TRUE(pooled.send(first));
    // Without this wait the second request could go out within the 20 ms pause, before the late
    // bytes or the close, and would find a quiet connection.
    ASSERT_TRUE(peer->wait_for_answers(1, 5s));
    HttpRequest second;
    second.url = peer->url("/second");
    auto reply = pooled.send(second);
    ASSERT_TRUE(reply) << reply.error().message();
    // The answer names its target, so a client that took the stray reply would show "unsought"
    // here instead.
    EXPECT_EQ(reply->body, "answer to /second");
    const auto seen = peer->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, c.second_connection);
  }
}

TEST(HttpClientPool, KeepsAtMostItsLimitOfIdleConnectionsPerOrigin) {
  // Each request is answered only once all six of its round have arrived, so the six always
  // hold six connections at once.
  auto fake = FakeHttpServer::start({.threads = 8});
  ASSERT_NE(fake, nullptr);
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
  };
  auto meeting = std::make_shared<Rendezvous>();
  fake->on("GET", "/together", [meeting](const ServerRequest&) {
    std::unique_lock lock(meeting->mutex);
    // Worked out before the increment: counts 0 to 5 give 6, and counts 6 to 11 give 12. One
    // handler thus serves both rounds without a reset.
    const int round_end = (meeting->count / 6 + 1) * 6;
    ++meeting->count;
    meeting->arrived.notify_all();
    // The 10 s cap lets a handler go on if part of its round never arrives, so a failure does not
    // block the server for good.
    meeting->arrived.wait_for(lock, 10s, [&] { return meeting->count >= round_end; });
    return FakeReply::text(200, "ok");
  });
  ClientOptions options = quick();
  options.pool = std::make_shared<ConnectionPool>(ConnectionPoolOptions{.max_idle_per_host = 4});
  const HttpClient client(options);
  auto round = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&] {
        HttpRequest r;
        r.url = fake->url("/together");
        good += client.send(r).ok() ? 1 : 0;
      });
    }
    // Joining before the return is required because the threads refer to the local counter and its
    // final value is read next.
    for (auto& t : threads) t.join();
    return good.load();
  };
  ASSERT_EQ(round(), 6);
  const auto first = client_ports(*fake);
  ASSERT_EQ(distinct(first), 6u);
  ASSERT_EQ(round(), 6);
  const auto second = client_ports(*fake, 6);
  const auto kept = std::count_if(second.begin(), second.end(), [&](std::uint16_t port) {
    return std::find(first.begin(), first.end(), port) != first.end();
  });
  // Of the six connections from the first round the pool may keep four. The second round therefore
  // shows four old ports and two new ones, still six distinct in total.
  EXPECT_EQ(kept, 4);
  EXPECT_EQ(distinct(second), 6u);
}

TEST_F(HttpClientTest, OneClientServesManyThreads) {
  fake_->on("GET", "/n/{n}",
            [](const ServerRequest& r) { return FakeReply::text(200, std::string(r.param("n"))); });
  const HttpClient client(quick());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; client and good
    // are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Thread 0 asks for 0 to 9, thread 1 for 100 to 109, and so on up to 709. The numbers do
        // not overlap, so a reply handed to the wrong thread fails the comparison and the total
        // falls short of 80.
        const std::string n = std::to_string(t * 100 + i);
        auto reply = client.send(request("GET", "/n/" + n));
        if (reply.ok() && reply->body == n) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace corvane::net
