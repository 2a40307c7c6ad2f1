/*
 * Tests FakeHttpServer from outside, with the project's own HTTP client over the loopback
 * interface. The tests script routes, send requests through get and then compare both the replies
 * and what the server recorded. They also cover the ways a reply can fail to come, and tell a
 * client timeout from a lost connection by the kind of error.
 */
#include "testkit/http_fake.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.h"
#include "net/net_error.h"

namespace corvane::testkit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Builds a new client for each call, so no client state carries over between requests. The timeout
// bounds a test whose reply never comes.
Result<net::HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout = 5'000ms) {
  net::ClientOptions options;
  options.timeout = timeout;
  net::HttpRequest request;
  request.url = url;
  return net::HttpClient(options).send(request);
}

TEST(FakeHttpServerTest, ScriptsRoutesAndRecordsRequests) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->url("/x"), "http://127.0.0.1:" + std::to_string(fake->port()) + "/x");

  fake->on("GET", "/v1/jobs/{task_id}", [](const net::ServerRequest& r) {
    return FakeReply::json(200, "{\"task\":\"" + std::string(r.param("task_id")) + "\"}");
  });
  fake->on_sequence("GET", "/status", {FakeReply::text(503, "busy"), FakeReply::text(200, "ready")});

  // The escaped slash does not split the segment: "t%2F1" matches {task_id} as a whole and reaches
  // the responder decoded as "t/1".
  EXPECT_EQ(get(fake->url("/v1/jobs/t%2F1"))->body, R"({"task":"t/1"})");
  EXPECT_EQ(get(fake->url("/status"))->status, 503);
  EXPECT_EQ(get(fake->url("/status"))->status, 200);
  EXPECT_EQ(get(fake->url("/status"))->status, 200);  // the last reply repeats
  auto unmatched = get(fake->url("/nowhere?q=1"));
  EXPECT_EQ(unmatched->status, 404);
  EXPECT_EQ(unmatched->body, "no scripted route for GET /nowhere");

  // A later route wins over an earlier one.
  fake->on("GET", "/status", FakeReply::text(418, "teapot"));
  EXPECT_EQ(get(fake->url("/status"))->status, 418);

  const auto all = fake->requests();
  // One job request, three for /status, the unmatched one and the teapot make six, in order of
  // arrival; the unmatched one is therefore at index 4.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].param("task_id"), "t/1");
  EXPECT_EQ(all[4].path, "/nowhere");
  EXPECT_EQ(all[4].query, "q=1");
  // Three answers from the sequence and one from the later route: the record goes by path, not by
  // the script that answered.
  EXPECT_EQ(fake->requests("GET", "/status").size(), 4u);

  fake->clear_routes();
  EXPECT_EQ(get(fake->url("/status"))->status, 404);
}

TEST(FakeHttpServerTest, DelaysHangsAndDrops) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/late", FakeReply::text(200, "late").after(200ms));
  fake->on("GET", "/hang", FakeReply::hang_forever());
  fake->on("GET", "/drop", FakeReply::drop_connection());

  const auto started = Clock::now();
  auto late = get(fake->url("/late"));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->body, "late");
  EXPECT_GE(Clock::now() - started, 200ms);

  // The server would hold this reply far longer, so the client's own 300 ms limit must end the
  // call.
  auto hang = get(fake->url("/hang"), 300ms);
  ASSERT_FALSE(hang.ok());
  EXPECT_TRUE(net::is_timeout(hang.error()));

  auto drop = get(fake->url("/drop"));
  ASSERT_FALSE(drop.ok());
  EXPECT_EQ(net::net_error_kind(drop.error()), net::NetErrorKind::connection);
}

TEST(FakeHttpServerTest, StopEndsHangingRepliesAndWaitsAreBounded) {
  auto fake = FakeHttpServer::start();
  ASSERT_NE(fake, nullptr);
  fake->on("GET", "/hang", FakeReply::hang_forever());
  // No request has been sent yet, so the wait has to run out.
  EXPECT_FALSE(fake->wait_for_requests(1, 50ms));

  Result<net::HttpResponse> reply = Error("not run");
  std::thread client([&] { reply = get(fake->url("/hang"), 20'000ms); });
  // Makes sure the request has reached the server before stop is called; otherwise the client
  // might only find a closed port.
  ASSERT_TRUE(fake->wait_for_requests(1, 5'000ms));
  const auto started = Clock::now();
  fake->stop();
  client.join();
  // Far below the client's 20 s timeout, so a pass shows that stop ended the call. The reply is
  // read only after join, when the client thread no longer writes it.
  EXPECT_LT(Clock::now() - started, 2'000ms);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(net::net_error_kind(reply.error()), net::NetErrorKind::connection);
}

}  // namespace
}  // namespace corvane::testkit
