/*
 * Exercises the HTTP server end to end over loopback sockets, and the path matcher directly. A
 * server test typically fills a Router, moves it into a start call with ServerOptions whose limits
 * are small enough to hit quickly, and compares what a client gets back. Clients come in three
 * kinds: send for ordinary requests, raw_exchange where exact bytes or the closing of the
 * connection matter, and a hand-driven socket where the timing of writes matters. Handlers run on
 * other threads than the test body, so what both touch while the server runs is atomic, and
 * objects that handlers hold by reference are declared before the server.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/net_error.h"
#include "net/router.h"
#include "quick_client.h"
#include "raw_exchange.h"

namespace corvane::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;

// Builds a new client for each call, so it can be used from several threads at once. The body is
// dropped for GET, which lets a table of mixed methods pass the same body to every row.
Result<HttpResponse> send(const std::string& method, const std::string& url, std::string body = {},
                          Headers headers = {}, ClientOptions options = quick()) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  if (method != "GET") r.body = std::move(body);
  return HttpClient(options).send(r);
}

// Reports a failed start and returns null, so callers check the pointer with ASSERT_NE before
// using it. EXPECT is used here because the ASSERT macros return without a value and do not
// compile in a function that returns one. The streamed error is evaluated only when the check
// fails.
std::unique_ptr<BackgroundHttpServer> start(Router router, ServerOptions options = {}) {
  auto server = BackgroundHttpServer::start(std::move(options), std::move(router));
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? std::move(*server) : nullptr;
}

// Suspends the calling coroutine without blocking its thread, so other connections on the same
// loop go on being served. The timer lives in the coroutine frame until the wait ends. A wait that
// is aborted throws, which unwinds the awaiting handler instead of letting it carry on to its
// answer.
asio::awaitable<void> sleep_for(Milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Patterns are matched segment by segment; a parameter takes one whole, non-empty segment,
// percent-decoded.
TEST(RouterPatternTest, PathsMatchWholeSegments) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    // No value means the path does not match; an empty set of parameters means it matches and the
    // pattern has none. The two must stay distinct.
    std::optional<PathParams> expected;
  };
  // The edge rows: a trailing slash counts, so "/health/" is not "/health", while an empty path is
  // taken as "/". "/v1/" leaves {id} with an empty segment and fails. "%20" reaches the parameter
  // as a space, but "%zz" is no valid escape, and the whole match fails instead of handing on the
  // raw text.
  const Case cases[] = {
      {"/health", "/health", PathParams{}},
      {"/health", "/health/", std::nullopt},
      {"/health", "/healthz", std::nullopt},
      {"/health", "/", std::nullopt},
      {"/", "/", PathParams{}},
      {"/", "", PathParams{}},
      {"/a/b", "/a/c", std::nullopt},
      {"/a/b", "/a", std::nullopt},
      {"/v1/{id}", "/v1/a%20b", PathParams{{"id", "a b"}}},
      {"/v1/{id}/x", "/v1/7/x", PathParams{{"id", "7"}}},
      {"/v1/{id}", "/v1/", std::nullopt},
      {"/v1/{id}", "/v1/a/b", std::nullopt},
      {"/v1/{id}", "/v1/%zz", std::nullopt},
      {"/v1/{id}/{part}", "/v1/p/q", PathParams{{"id", "p"}, {"part", "q"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_path_pattern(c.pattern, c.path), c.expected) << c.pattern << " against " << c.path;
  }
}
TEST(HttpServerTest, RoutesByMethodAndPattern) {
  Router router;
  router.add("GET", "/health", [](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
  router.add("POST", "/v1/items/{id}/notes", [](const ServerRequest& r) {
    return ServerResponse::json(201, "{\"id\":\"" + std::string(r.param("id")) + "\",\"body\":\"" + r.body +
                                         "\",\"q\":\"" + r.query + "\"}");
  });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not convert to a ServerResponse.
  router.add("GET", "/throws",
             [](const ServerRequest&) -> ServerResponse { throw std::runtime_error("boom"); });
  // Finishes without ever using the writer. The table below expects the server to fill that gap
  // with a 500, so that the client is not left waiting.
  router.add_async("GET", "/silent",
                   [](const ServerRequest&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  // A body shared by every answer is sent as the answer's own would be.
  router.add("*", "/shared",
             [shared = std::make_shared<const std::string>("shared bytes")](const ServerRequest&) {
               ServerResponse response;
               response.headers.set("Content-Type", "text/plain");
               response.shared_body = shared;
               return response;
             });
  auto server = start(std::move(router));
  ASSERT_NE(server, nullptr);
  const std::string base = server->base_url();
  EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(server->port()));

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // GET on the notes path gives 405 and not 404, because the pattern matches and only the method
  // differs. In the POST row the query is split off before matching and handed over as "x=1",
  // while "a%20b" arrives decoded as "a b". The thrown "boom" must not show up in the 500 body.
  const Case cases[] = {
      {"GET", "/health", 200, "ok"},
      {"POST", "/v1/items/a%20b/notes?x=1", 201, R"({"id":"a b","body":"hello","q":"x=1"})"},
      {"GET", "/v1/items/a/notes", 405, "405 Method Not Allowed"},
      {"GET", "/nothing", 404, "404 Not Found"},
      {"GET", "/health/extra", 404, "404 Not Found"},
      {"GET", "/throws", 500, "500 Internal Server Error"},
      {"GET", "/silent", 500, "500 Internal Server Error"},
      {"GET", "/shared", 200, "shared bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = send(c.method, base + c.path, "hello");
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
  // HEAD reaches the route through its "*" method. The answer must announce the length GET would
  // have, 12 for "shared bytes", and then stop at the blank line that ends the head. Raw bytes are
  // compared because a body sent by mistake has to be visible.
  const auto head =
      raw_exchange(server->port(), "HEAD /shared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_TRUE(head.received.starts_with("HTTP/1.1 200 OK\r\n")) << head.received;
  EXPECT_NE(head.received.find("\r\nContent-Length: 12\r\n"), std::string::npos) << head.received;
  EXPECT_TRUE(head.received.ends_with("\r\n\r\n")) << head.received;
}

TEST(HttpServerTest, BindsTheFirstFreePortOfTheList) {
  auto taken = start(Router());
  ASSERT_NE(taken, nullptr);
  // A port that is very likely free is found by letting a server pick one and then destroying that
  // server at the end of the block. The first server stays alive, so its own port remains
  // occupied.
  std::uint16_t free_port = 0;
  {
    auto probe = start(Router());
    ASSERT_NE(probe, nullptr);
    free_port = probe->port();
  }
  ServerOptions options;
  // The occupied port comes first, so the server can only end up on free_port by moving on after a
  // failed bind. The same options are used again below, when the second server holds free_port and
  // both entries fail.
  options.ports = {taken->port(), free_port};
  auto second = start(Router(), options);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->port(), free_port);

  // Every port taken: the error names each and carries "address in use".
  auto none = BackgroundHttpServer::start(options, Router());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_os(10048));
  const std::string& text = none.error().message();
  EXPECT_NE(text.find("could not listen on 127.0.0.1 (" + std::to_string(taken->port()) + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("; " + std::to_string(free_port) + ": "), std::string::npos) << text;

  // Start must fail for each of these. The wildcard address is one a plain socket could bind, so
  // its row shows that the server itself turns down listening beyond the loopback interface.
  for (const char* address : {"0.0.0.0", "192.0.2.1", "not-an-address"}) {
    ServerOptions outside;
    outside.address = address;
    EXPECT_FALSE(BackgroundHttpServer::start(outside, Router()).ok()) << address;
  }
}

TEST(HttpServerTest, RequestLimitsAreAnswered) {
  Router router;
  router.add("*", "/echo", [](const ServerRequest& r) { return ServerResponse::text(200, r.body); });
  ServerOptions options;
  options.max_body_bytes = 100;
  options.max_header_bytes = 1024;
  // Bounds how long the server goes on reading after a refusal. It has to stay well below the 2 s
  // and 3 s given to the raw exchanges, which expect to see the server close the connection.
  options.linger_timeout = 300ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);
  const std::string url = server->base_url() + "/echo";

  // The limit is inclusive: 100 bytes pass and 101 are refused.
  EXPECT_EQ(send("POST", url, std::string(100, 'a'))->status, 200);
  EXPECT_EQ(send("POST", url, std::string(101, 'a'))->status, 413);
  // A large body that the server does not read still lets the client see the answer.
  auto large = send("POST", url, std::string(8 * 1024 * 1024, 'a'));
  ASSERT_TRUE(large.ok()) << large.error().message();
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(send("GET", url, {}, Headers{{"X-Big", std::string(2000, 'h')}})->status, 431);

  // A chunked body that grows past the limit.
  const auto chunked =
      raw_exchange(server->port(),
                   "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "50\r\n" +
                       std::string(80, 'a') + "\r\n50\r\n" + std::string(80, 'b') + "\r\n0\r\n\r\n",
                   2s);
  EXPECT_EQ(chunked.received.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << chunked.received;
  EXPECT_TRUE(chunked.closed_by_server);

  // A client that goes on sending a refused body: the server reads it away, so the whole body
  // can be written and the answer read; the connection then ends once the linger time is over.
  const auto refused = raw_exchange(
      server->port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 * 1024 * 1024, 'z'),
      3s);
  EXPECT_EQ(refused.received.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << refused.received;
  EXPECT_TRUE(refused.closed_by_server);

  const auto garbage = raw_exchange(server->port(), "NOT HTTP AT ALL\r\n\r\n", 2s);
  EXPECT_EQ(garbage.received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << garbage.received;
}

TEST(HttpServerTest, SlowAndIdleClientsAreDisconnected) {
  Router router;
  router.add("GET", "/", [](const ServerRequest&) { return ServerResponse::text(200, "ok"); });
  ServerOptions options;
  options.head_timeout = 200ms;
  options.body_timeout = 200ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  // The head lacks its final blank line, so the request never completes. The connection closes
  // with no answer at all. The bound of 1500 ms lies between the 200 ms deadline and the 3 s given
  // to the exchange, so passing it shows that the server's deadline ended the wait.
  const auto partial = raw_exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n", 3s);
  EXPECT_TRUE(partial.closed_by_server);
  EXPECT_EQ(partial.received, "");
  EXPECT_LT(partial.elapsed, 1500ms);

  // A body that stops short of its announced length: the body's deadline closes the connection,
  // and the handler never sees the request.
  const auto short_body = raw_exchange(
      server->port(),
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n" + std::string(400000, 'b'), 3s);
  EXPECT_TRUE(short_body.closed_by_server);
  EXPECT_EQ(short_body.received, "");
  EXPECT_LT(short_body.elapsed, 1500ms);

  // A keep-alive connection is answered, then closed once it idles past the time-out.
  const auto idle = raw_exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_TRUE(idle.closed_by_server);
  EXPECT_EQ(idle.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << idle.received;
  EXPECT_LT(idle.elapsed, 1500ms);
}

TEST(HttpServerTest, StreamsChunkedResponsesAsTheyAreWritten) {
  // Set by the client's data callback and polled by the handler on a server thread, hence atomic.
  // Shared ownership keeps it valid for whichever side finishes last.
  auto first_seen = std::make_shared<std::atomic<bool>>(false);
  Router router;
  router.add_async("GET", "/stream",
                   [first_seen](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     Headers headers{{"Content-Type", "text/event-stream"}};
                     if (!(co_await w.begin_chunked(200, std::move(headers)))) co_return;
                     if (!(co_await w.write_chunk("one;"))) co_return;
                     // The second piece is written only after the client has seen the first, so the test
                     // fails if the server held the stream back.
                     for (int i = 0; i < 500 && !first_seen->load(); ++i) co_await sleep_for(10ms);
                     if (!(co_await w.write_chunk(first_seen->load() ? "two;" : "late;"))) co_return;
                     const Status ended = co_await w.end_chunked();
                     (void)ended;
                   });
  auto server = start(std::move(router));
  ASSERT_NE(server, nullptr);

  std::string received;
  ResponseSink sink;
  sink.on_data = [&](std::string_view data) {
    received += data;
    // Runs while the response is still arriving, which is what releases the handler's second
    // piece. Collecting the data after send returned would leave the handler waiting until its
    // loop gave up.
    first_seen->store(true);
    return Status();
  };
  HttpRequest request;
  request.url = server->base_url() + "/stream";
  Headers seen_headers;
  sink.on_headers = [&](int, const Headers& h) {
    seen_headers = h;
    return Status();
  };
  auto reply = HttpClient(quick()).send(request, sink);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(received, "one;two;");
  EXPECT_EQ(seen_headers.get("transfer-encoding"), "chunked");
  EXPECT_EQ(seen_headers.get("content-type"), "text/event-stream");
}

// Requests sent together, bodies in the same bytes as their heads, are each answered in turn;
// a streamed answer written in batches of pieces of every size keeps each piece as a chunk.
TEST(HttpServerTest, PipelinedRequestsAndBatchedChunksKeepTheirBytes) {
  // The pieces range from empty to several thousand bytes, so small and large ones meet in one
  // batch. Both vectors are captured by reference and declared before the server, so they are
  // destroyed after it.
  const std::vector<std::string> first = {"a", std::string(5000, 'b'), "", "c"};
  const std::vector<std::string> second = {std::string(20, 'd'), std::string(7000, 'e'), "f"};
  Router router;
  router.add("POST", "/echo", [](const ServerRequest& r) { return ServerResponse::text(200, r.body); });
  router.add_async("GET", "/stream", [&](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
    // The blanks and tabs around the value must be gone on the wire while the inner space stays,
    // giving "X-Spaced: v w" in the expected head.
    Headers headers{{"Content-Type", "text/plain"}, {"X-Spaced", " \tv w\t "}};
    // The last argument says whether the batch also ends the stream: false here, true on the
    // second batch, which therefore needs no end_chunked call.
    if (!(co_await w.begin_chunked_with(200, std::move(headers), first, false))) co_return;
    const Status ended = co_await w.write_chunks(second, true);
    (void)ended;
  });
  auto server = start(std::move(router));
  ASSERT_NE(server, nullptr);

  // Four requests go out in one string. The last is HTTP/1.0, which does not keep the connection
  // open by default, so the server closes it and the exchange ends well before its 10 s.
  const auto outcome = raw_exchange(server->port(),
                                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                    "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                    "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /stream HTTP/1.0\r\nHost: x\r\n\r\n",
                                    10s);
  EXPECT_TRUE(outcome.closed_by_server);
  std::string whole;
  for (const auto* pieces : {&first, &second}) {
    for (const auto& piece : *pieces) whole += piece;
  }
  // The stream's head as the serializer would write it, and each non-empty piece as a chunk.
  std::string framed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Spaced: v w\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto* pieces : {&first, &second}) {
    for (const auto& piece : *pieces) {
      // A chunk of size zero marks the end of a chunked body, so an empty piece must produce
      // nothing; framing it would cut the stream off early.
      if (piece.empty()) continue;
      // Room for 16 hexadecimal digits, the line ending and the terminator, 19 characters in all.
      // For example, 5000 bytes give "1388" and 7000 give "1b58".
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      framed += size + piece + "\r\n";
    }
  }
  framed += "0\r\n\r\n";
  // The framing is searched for as one unbroken run of bytes, because a parser would accept the
  // same body cut into other chunks.
  const std::size_t streamed = outcome.received.find(framed);
  EXPECT_NE(streamed, std::string::npos) << outcome.received.substr(0, 400);

  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(outcome.received.size()), asio::buffer(outcome.received)));
  const std::string bodies[] = {"hello", "abc", whole, whole};
  // Each answer gets its own parser, and only the bytes it used are consumed, so the next one
  // starts exactly where the last message ended. Eager parsing lets a single put go on from the
  // head into the body. The buffer must be empty at the end, so stray bytes between or after the
  // answers fail the test.
  for (const std::string& body : bodies) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && !ec && buffer.size() > 0) buffer.consume(parser.put(buffer.data(), ec));
    ASSERT_TRUE(parser.is_done()) << ec.message();
    EXPECT_EQ(parser.get().result_int(), 200);
    EXPECT_EQ(parser.get().body(), body);
  }
  EXPECT_EQ(buffer.size(), 0u);
}

// A body of announced length arrives byte for byte however the client's writes cut it (with the
// head, in large and small pieces, a few bytes at a time after pauses), and the pipelined request
// right behind it is read as the next request.
TEST(HttpServerTest, ABodyOfAnnouncedLengthArrivesWholeHoweverItIsWritten) {
  struct Case {
    const char* name;
    std::size_t size;
    // Where the writes end (offsets into the body, ascending); a pause follows each write.
    std::vector<std::size_t> cuts;
  };
  // The cuts mark where one write ends and the next begins. With {0, 1, 2, 3} and 4 bytes, the
  // head goes alone, then three single bytes, and the last byte leaves together with the next
  // request. An empty list sends head, body and next request in one write.
  const Case cases[] = {
      {"with the head, in one write", 3 * 1024 * 1024 + 5, {}},
      {"in pieces around the reads' size", 3 * 1024 * 1024 + 5, {100, 1536 * 1024, 2560 * 1024 - 1}},
      {"its last bytes one at a time", 1024 * 1024 + 3, {1024 * 1024, 1024 * 1024 + 1, 1024 * 1024 + 2}},
      {"a small body a byte at a time", 4, {0, 1, 2, 3}},
  };
  // The low byte of i * 7 repeats every 256 bytes, so i / 65536 shifts the pattern by one in each
  // 64 KiB block: byte 0 is 0 and byte 65536 is 1. Blocks that were swapped, repeated or lost
  // would otherwise go unnoticed.
  const auto pattern = [](std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return body;
  };
  // Answers with length and hash so that megabytes need not travel back. The hash is only
  // comparable within one run of the program, which holds here because the server and the test
  // share a process.
  const auto digest = [](std::string_view body) {
    return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
  };
  Router router;
  router.add("POST", "/digest",
             [&](const ServerRequest& r) { return ServerResponse::text(200, digest(r.body)); });
  router.add("GET", "/after", [](const ServerRequest&) { return ServerResponse::text(200, "after"); });
  ServerOptions options;
  options.max_body_bytes = 4 * 1024 * 1024;
  // Must outlast the 20 ms pauses between writes, or the cut bodies would be dropped as too slow.
  options.body_timeout = 2s;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.size);
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    std::string out =
        "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
    std::size_t from = 0;
    // Each round sends the bytes from the previous cut up to this one; the first round also
    // carries the head, since out already holds it. The pause makes it likely that the server sees
    // the writes as separate reads.
    for (const std::size_t cut : c.cuts) {
      out.append(body, from, cut - from);
      asio::write(socket, asio::buffer(out));
      out.clear();
      from = cut;
      std::this_thread::sleep_for(20ms);
    }
    out.append(body, from, std::string::npos);
    // Travels in the same write as the end of the body, so a server that reads past the announced
    // length would swallow it. "Connection: close" makes the server end the connection, which the
    // read to end of file below depends on.
    out += "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(out));
    std::string received;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(received), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();

    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(received.size()), asio::buffer(received)));
    for (const std::string& expected : {digest(body), std::string("after")}) {
      http::response_parser<http::string_body> parser;
      parser.eager(true);
      boost::system::error_code parse_ec;
      while (!parser.is_done() && !parse_ec && buffer.size() > 0)
        buffer.consume(parser.put(buffer.data(), parse_ec));
      ASSERT_TRUE(parser.is_done()) << received.substr(0, 400);
      EXPECT_EQ(parser.get().result_int(), 200);
      EXPECT_EQ(parser.get().body(), expected);
    }
  }
}

TEST(HttpServerTest, AnswersExpectContinueBeforeTheBodyIsSent) {
  Router router;
  router.add("PUT", "/part",
             [](const ServerRequest& r) { return ServerResponse::text(200, std::to_string(r.body.size())); });
  auto server = start(std::move(router));
  ASSERT_NE(server, nullptr);

  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket,
              asio::buffer(std::string(
                  "PUT /part HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")));
  std::string received;
  asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n",
                         [](boost::system::error_code, std::size_t) {});
  // Runs until the read completes or 2 s pass, so a server that never answers fails the test
  // instead of blocking it. The comparison is exact: only the interim response may arrive while
  // the body is held back.
  context.run_for(2s);
  EXPECT_EQ(received, "HTTP/1.1 100 Continue\r\n\r\n");

  received.clear();
  asio::write(socket, asio::buffer(std::string("hello")));
  // The context stopped when it ran out of work, and a stopped context runs nothing until it is
  // restarted.
  context.restart();
  // The delimiter covers the end of the head plus the "5" that the handler returns as the size of
  // "hello", so the read finishes only when the body has started to arrive.
  asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n5",
                         [](boost::system::error_code, std::size_t) {});
  context.run_for(2s);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
}

TEST(HttpServerTest, AHeadCheckAnswersBeforeTheBodyIsRead) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.add("*", "/{name}", [handled](const ServerRequest& r) {
    handled->fetch_add(1);
    return ServerResponse::text(200, "got " + std::to_string(r.body.size()));
  });
  // Runs on the head alone, so the body is still empty. No value lets the request go on to its
  // route; a response is sent in place of the handler's. The target keeps its query, as the
  // refusal text "/upload?x=1" shows.
  router.set_head_check([](const ServerRequest& head) -> std::optional<ServerResponse> {
    EXPECT_TRUE(head.body.empty());
    if (head.header("x-key") == "good") return std::nullopt;
    return ServerResponse::text(403, "refused " + head.method + " " + head.target);
  });
  ServerOptions options;
  // Larger than the 60 MiB announced below, so the refusal comes from the head check and not from
  // the body limit. The 20 s time-outs likewise lie far above the 5 s bound, so they cannot be
  // what ends the wait.
  options.max_body_bytes = 64 * 1024 * 1024;
  options.head_timeout = 20s;
  options.body_timeout = 20s;
  options.linger_timeout = 300ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);

  // A refused head is answered at once, though its 60 MiB body never comes, and no handler runs;
  // the connection ends after the answer.
  const auto refused = raw_exchange(
      server->port(), "POST /upload?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n", 10s);
  EXPECT_EQ(refused.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << refused.received;
  EXPECT_TRUE(refused.received.ends_with("refused POST /upload?x=1")) << refused.received;
  EXPECT_TRUE(refused.closed_by_server);
  EXPECT_LT(refused.elapsed, 5s);
  // So is one that asks to continue: it never gets the 100.
  const auto expecting =
      raw_exchange(server->port(),
                   "PUT /part HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", 10s);
  EXPECT_EQ(expecting.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << expecting.received;

  // A refused request without a body keeps its connection: the next request is served on it.
  const auto kept = raw_exchange(server->port(),
                                 "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                 "POST /b HTTP/1.1\r\nHost: x\r\nx-key: good\r\nContent-Length: 3\r\n"
                                 "Connection: close\r\n\r\nabc",
                                 10s);
  EXPECT_EQ(kept.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << kept.received;
  EXPECT_TRUE(kept.received.ends_with("got 3")) << kept.received;
  // Of the requests sent in this test only the one with the good key reached the handler.
  EXPECT_EQ(handled->load(), 1);
}

TEST(HttpServerTest, StopLetsAnswersFinishAndCancelsHangingHandlers) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.add_async("GET", "/slow",
                   [arrived](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     ++*arrived;
                     co_await sleep_for(100ms);
                     ServerResponse done = ServerResponse::text(200, "finished");
                     const Status sent = co_await w.send(std::move(done));
                     (void)sent;
                   });
  router.add_async("GET", "/hang",
                   [arrived](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     ++*arrived;
                     co_await sleep_for(60'000ms);
                     ServerResponse never = ServerResponse::text(200, "too late");
                     const Status sent = co_await w.send(std::move(never));
                     (void)sent;
                   });
  ServerOptions options;
  // Lies between the two handlers: the 100 ms one can finish within it, the 60 s one cannot.
  options.stop_grace = 300ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);
  const std::string base = server->base_url();

  // Placeholders that the client threads overwrite. They are read only after the joins, so they
  // need no lock.
  Result<HttpResponse> slow = Error("not run");
  Result<HttpResponse> hang = Error("not run");
  std::thread slow_client([&] { slow = send("GET", base + "/slow"); });
  // Given 10 s, well past the stop, so that the failure it sees is the server dropping the
  // connection and not its own time-out.
  std::thread hang_client([&] { hang = send("GET", base + "/hang", {}, {}, quick(10'000ms)); });
  // Stopping before both requests are inside their handlers would test something else, so this
  // waits for both to arrive, up to about 2.5 s.
  for (int i = 0; i < 500 && arrived->load() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(arrived->load(), 2);

  const auto started = Clock::now();
  server->stop();
  const auto stop_took = Clock::now() - started;
  slow_client.join();
  hang_client.join();

  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->body, "finished");
  ASSERT_FALSE(hang.ok());
  EXPECT_EQ(net_error_kind(hang.error()), NetErrorKind::connection) << hang.error().message();
  // The lower bound, a little under the 300 ms grace, shows that stop waited for the hanging
  // handler; the upper one shows that it did not wait for its 60 s.
  EXPECT_GE(stop_took, 250ms);
  EXPECT_LT(stop_took, 2'000ms);

  auto after = send("GET", base + "/slow");
  ASSERT_FALSE(after.ok());
  // A different kind from the hanging request's: there an open connection was lost, here none can
  // be made because nothing listens on the port any more.
  EXPECT_EQ(net_error_kind(after.error()), NetErrorKind::connect);
}

TEST(HttpServerTest, RunsOnACallersIoContext) {
  asio::io_context context;
  Router router;
  router.add("GET", "/", [](const ServerRequest& r) { return ServerResponse::text(200, r.remote_address); });
  auto server = HttpServer::start(context.get_executor(), ServerOptions{}, std::move(router));
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Started after the server, because run returns at once on a context that has no work; the
  // listening server supplies it.
  std::thread runner([&] { context.run(); });
  // The reply is checked only after the join. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  auto reply = send("GET", (*server)->base_url() + "/");
  (*server)->stop();
  runner.join();  // the context runs out of work once the server has stopped
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "127.0.0.1");
  EXPECT_EQ((*server)->connection_count(), 0u);
}

TEST(HttpServerTest, AWriteTheClientDoesNotTakeFailsAfterTheWriteTimeOut) {
  std::atomic<int> failed_writes{0};
  Router router;
  router.add_async("GET", "/flood",
                   [&failed_writes](const ServerRequest&, ResponseWriter& w) -> asio::awaitable<void> {
                     if (!(co_await w.begin_chunked(200, {}))) co_return;
                     const std::string piece(64 * 1024, 'x');
                     // Up to 1024 pieces of 64 KiB, 64 MiB in all, meant to be far more than the
                     // socket buffers on both sides hold, so that some write must stall. The
                     // handler returns at the first failure, which is why the count ends at
                     // exactly 1.
                     for (int i = 0; i < 1024; ++i) {
                       if (!(co_await w.write_chunk(piece))) {
                         failed_writes.fetch_add(1);
                         co_return;
                       }
                     }
                   });
  ServerOptions options;
  options.write_timeout = 300ms;
  auto server = start(std::move(router), options);
  ASSERT_NE(server, nullptr);
  // The client asks and never reads: once the socket buffers are full, the write stalls.
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  asio::write(socket, asio::buffer(std::string("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n")));
  const auto started = Clock::now();
  while (failed_writes.load() == 0 && Clock::now() - started < 10s) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(failed_writes.load(), 1);
  EXPECT_GE(Clock::now() - started, 300ms);
}

TEST(HttpServerTest, ConnectionsAreSpreadOverTheGivenLoops) {
  // Two single-threaded loops: each connection stays on one, the next goes to the other.
  asio::io_context first(1), second(1);
  // Without the guards both loops would have no work yet, and run would return before a connection
  // was handed to them.
  auto first_work = asio::make_work_guard(first);
  auto second_work = asio::make_work_guard(second);
  std::thread first_runner([&] { first.run(); });
  std::thread second_runner([&] { second.run(); });
  const std::thread::id first_id = first_runner.get_id();
  Router router;
  // Each loop has a single thread, so the thread a handler runs on tells which loop serves the
  // connection.
  router.add("GET", "/where", [first_id](const ServerRequest&) {
    return ServerResponse::text(200, std::this_thread::get_id() == first_id ? "first" : "second");
  });
  ServerOptions options;
  options.connection_executors = {first.get_executor(), second.get_executor()};
  auto server = BackgroundHttpServer::start(options, std::move(router));
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Sends two requests over one connection and returns the loop named in each answer, so equal
  // entries show that the connection did not move between requests.
  const auto ask_twice = [&] {
    const auto reply = raw_exchange((*server)->port(),
                                    "GET /where HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    5s);
    std::vector<std::string> places;
    // Each blank line ends a head, and the body follows it. Six characters are enough for
    // "second"; after "first" they also take in the next answer's first character, so the text is
    // compared by its beginning.
    for (auto at = reply.received.find("\r\n\r\n"); at != std::string::npos;
         at = reply.received.find("\r\n\r\n", at + 4)) {
      const std::string rest = reply.received.substr(at + 4, 6);
      if (rest.starts_with("first") || rest.starts_with("second"))
        places.push_back(rest.starts_with("first") ? "first" : "second");
    }
    return places;
  };
  // The order of the two calls matters: loops are handed out in turn, starting with the first in
  // the list, and a further connection made before or between them would shift the result.
  EXPECT_EQ(ask_twice(), (std::vector<std::string>{"first", "first"}));
  EXPECT_EQ(ask_twice(), (std::vector<std::string>{"second", "second"}));
  (*server)->stop();
  // The loops are released only after the server has stopped, since its connections run on them.
  // The threads are joined before the contexts they use go out of scope.
  first_work.reset();
  second_work.reset();
  first.stop();
  second.stop();
  first_runner.join();
  second_runner.join();
}

}  // namespace
}  // namespace corvane::net
