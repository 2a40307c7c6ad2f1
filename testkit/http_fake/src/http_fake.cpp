#include "testkit/http_fake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>

namespace corvane::testkit {

namespace asio = boost::asio;

FakeReply FakeReply::text(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "application/json");
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::hang_forever() {
  FakeReply reply;
  reply.hang = true;
  return reply;
}

FakeReply FakeReply::drop_connection() {
  FakeReply reply;
  reply.drop = true;
  return reply;
}

namespace {

// One scripted route; the method "*" matches any method. The responder is held by shared pointer
// so that take can hand it out and a later clear_routes does not destroy it in the middle of a
// call.
struct Script {
  std::string method;
  std::string pattern;
  std::shared_ptr<FakeResponder> responder;
};

// Returns at once for a zero or negative duration. The wait's error comes back as a value, so a
// cancelled timer ends the pause early instead of throwing through answer.
asio::awaitable<void> pause(FakeDuration duration) {
  if (duration <= FakeDuration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct FakeHttpServer::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Script> scripts;
  std::vector<net::ServerRequest> recorded;

  // Records the request and picks its responder (the latest matching script).
  std::shared_ptr<FakeResponder> take(net::ServerRequest& request) {
    std::lock_guard lock(mutex);
    std::shared_ptr<FakeResponder> chosen;
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      if (it->method != "*" && it->method != request.method) continue;
      if (auto params = net::match_path_pattern(it->pattern, request.path)) {
        request.params = std::move(*params);
        chosen = it->responder;
        break;
      }
    }
    // Recorded after matching so that the stored copy carries the path parameters; a request that
    // matched no script is recorded too. This happens before the reply is made, so a waiter can
    // wake while the answer is still pending.
    recorded.push_back(request);
    arrived.notify_all();
    return chosen;
  }

  asio::awaitable<void> answer(const net::ServerRequest& incoming, net::ResponseWriter& writer) {
    // take writes the path parameters into the request, so it needs a copy that may change.
    net::ServerRequest request = incoming;
    const auto responder = take(request);
    // Named values only around co_await: GCC 12 can destroy temporaries of a co_await
    // expression twice.
    FakeReply reply;
    if (responder) {
      // Runs without the mutex, so a responder may itself call on or requests. Nothing here keeps
      // two requests from running one responder at once; a responder with state needs its own
      // lock, as in on_sequence.
      reply = (*responder)(request);
    } else {
      reply = FakeReply::text(404, "no scripted route for " + request.method + " " + request.path);
    }
    // The delay comes first, so it also postpones a hang or a drop.
    co_await pause(reply.delay);
    if (reply.hang) {
      co_await pause(kFakeHangLimit);
      writer.close_connection();
      co_return;
    }
    if (reply.drop) {
      writer.close_connection();
      co_return;
    }
    if (reply.chunks.empty()) {
      net::ServerResponse response{reply.status, reply.headers, reply.body, nullptr};
      const Status sent = co_await writer.send(std::move(response));
      (void)sent;
      co_return;
    }
    if (!(co_await writer.begin_chunked(reply.status, reply.headers))) co_return;
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
      // The interval lies between chunks only: three chunks 100 ms apart take 200 ms, with no wait
      // before the first or after the last.
      if (i > 0) co_await pause(reply.chunk_interval);
      if (!(co_await writer.write_chunk(reply.chunks[i]))) co_return;
    }
    // Closing here skips end_chunked, so the client gets a chunked body without its end.
    if (reply.cut_after_chunks) {
      writer.close_connection();
      co_return;
    }
    const Status ended = co_await writer.end_chunked();
    (void)ended;
  }
};

std::unique_ptr<FakeHttpServer> FakeHttpServer::start(FakeHttpOptions options, std::string* error) {
  auto shared = std::make_shared<Shared>();
  net::Router router;
  // The handler holds its own reference to Shared, so the state stays alive for as long as the
  // router can still call it.
  router.set_fallback([shared](const net::ServerRequest& request, net::ResponseWriter& writer) {
    return shared->answer(request, writer);
  });
  net::ServerOptions server_options;
  server_options.address = "127.0.0.1";
  server_options.ports = {options.port};
  server_options.max_body_bytes = options.max_body_bytes;
  server_options.head_timeout = options.read_timeout;
  server_options.body_timeout = options.read_timeout;
  server_options.stop_grace = options.stop_grace;
  auto server =
      net::BackgroundHttpServer::start(std::move(server_options), std::move(router), options.threads);
  if (!server) {
    if (error != nullptr) *error = server.error().message();
    return nullptr;
  }
  return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(std::move(shared), std::move(*server)));
}

FakeHttpServer::FakeHttpServer(std::shared_ptr<Shared> shared,
                               std::unique_ptr<net::BackgroundHttpServer> server)
    : shared_(std::move(shared)), server_(std::move(server)) {}

FakeHttpServer::~FakeHttpServer() {
  stop();
}

std::string FakeHttpServer::url(std::string_view path) const {
  return server_->base_url() + std::string(path);
}

void FakeHttpServer::on(std::string method, std::string pattern, FakeReply reply) {
  on(std::move(method), std::move(pattern),
     [reply = std::move(reply)](const net::ServerRequest&) { return reply; });
}

// Adds to the end and replaces nothing. take searches from the end, so a newer script hides an
// older one that matches the same request.
void FakeHttpServer::on(std::string method, std::string pattern, FakeResponder responder) {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts.push_back(
      Script{std::move(method), std::move(pattern), std::make_shared<FakeResponder>(std::move(responder))});
}

void FakeHttpServer::on_sequence(std::string method, std::string pattern, std::vector<FakeReply> replies) {
  // Without at least one reply, size() - 1 below would wrap around and index past the end.
  if (replies.empty()) replies.push_back(FakeReply::text(500, "empty reply sequence"));
  // A mutex can be neither copied nor moved, so the lambda holds it by pointer; copies of the
  // lambda then also share one position.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(std::move(method), std::move(pattern), [state, replies = std::move(replies)](const net::ServerRequest&) {
    std::lock_guard lock(state->first);
    // Stays on the last reply once the others are used up: with two replies the calls 0, 1, 2 and
    // 3 give the indexes 0, 1, 1 and 1.
    const std::size_t index = std::min(state->second, replies.size() - 1);
    ++state->second;
    return replies[index];
  });
}

// Forgets the scripts only; the recorded requests and their count stay.
void FakeHttpServer::clear_routes() {
  std::lock_guard lock(shared_->mutex);
  shared_->scripts.clear();
}

std::vector<net::ServerRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->recorded;
}

// Compares method and path exactly; neither "*" nor a path pattern is understood here.
std::vector<net::ServerRequest> FakeHttpServer::requests(std::string_view method,
                                                         std::string_view path) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<net::ServerRequest> out;
  for (const auto& r : shared_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->recorded.size();
}

// Counts from the start of the server, not from this call, so it returns at once when enough
// requests are already recorded.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->arrived.wait_for(lock, timeout, [&] { return shared_->recorded.size() >= count; });
}

void FakeHttpServer::stop() {
  if (server_) server_->stop();
}

// The scheme must match exactly, case and single space included: "Bearer abc" yields the token
// "abc", while "bearer abc" is refused. When a check is given it decides alone and the expected
// token is not looked at.
bool bearer_accepted(std::optional<std::string_view> authorization, std::string_view expected,
                     const BearerTokenCheck& check) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !authorization->starts_with(kScheme)) return false;
  const std::string_view token = authorization->substr(kScheme.size());
  return check ? check(token) : token == expected;
}

}  // namespace corvane::testkit
