/*
 * Runs a scripted link broker on its own thread: the constructor starts an accept loop, and a
 * separate coroutine serves each client that connects. That coroutine reads the request, records
 * it under the mutex, asks the current responder for an answer and then writes it, closes or stays
 * silent. The static builders only prepare the bytes; sending them is left to the serving
 * coroutine. The test thread and the broker thread meet in the shared state, where the mutex
 * guards the responder, the recorded requests and the connection count.
 */
#include "testkit/fake_broker.h"

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/file_store.h"
#include "platform/named_pipe.h"

namespace corvane::testkit {

namespace asio = boost::asio;
using cvcli::auth::BrokerError;
using cvcli::auth::BrokerResponse;

namespace {

// A null document, a missing key and a value that is not a string all give an empty string, so
// request accessors can be called on a line that failed to parse.
std::string member_text(const OrderedJson& json, const char* key) {
  if (!json.is_object()) return {};
  const auto found = json.find(key);
  return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Echoes the request id so that the client can match the reply. For a line that was not JSON the
// id is empty.
BrokerResponse base_reply(const FakeBrokerRequest& request, bool success) {
  BrokerResponse response;
  response.request_id = request.request_id();
  response.success = success;
  return response;
}

// How long a silent answer keeps its pipe open at most.
constexpr std::chrono::seconds kSilenceLimit{120};
// A request line longer than this is answered as it is.
constexpr std::size_t kRequestLimit = 64 * 1024;

}  // namespace

std::string FakeBrokerRequest::operation() const {
  return member_text(json, "operation");
}
std::string FakeBrokerRequest::request_id() const {
  return member_text(json, "request_id");
}
std::string FakeBrokerRequest::capability() const {
  return member_text(json, "capability");
}

FakeBrokerAnswer FakeBrokerAnswer::reply(const BrokerResponse& response) {
  return {cvcli::auth::encode_broker_response(response) + "\n", false};
}

FakeBrokerAnswer FakeBrokerAnswer::token(const FakeBrokerRequest& request, std::string audience,
                                         std::string access_token, UtcInstant expires_at) {
  BrokerResponse response = base_reply(request, true);
  response.authenticated = true;
  response.connected = true;
  response.audience = std::move(audience);
  response.access_token = std::move(access_token);
  response.expires_at = expires_at;
  return reply(response);
}

FakeBrokerAnswer FakeBrokerAnswer::status(const FakeBrokerRequest& request, bool authenticated,
                                          bool connected, std::optional<cvcli::auth::UserProfile> user) {
  BrokerResponse response = base_reply(request, true);
  response.authenticated = authenticated;
  response.connected = connected;
  response.user = std::move(user);
  return reply(response);
}

FakeBrokerAnswer FakeBrokerAnswer::launch(const FakeBrokerRequest& request, std::string endpoint,
                                          std::string capability) {
  BrokerResponse response = base_reply(request, true);
  response.authenticated = true;
  response.connected = true;
  response.endpoint = std::move(endpoint);
  response.capability = std::move(capability);
  return reply(response);
}

// Leaves the sign-in and connection fields at their defaults; the message is fixed, so tests can
// tell failures apart only by code.
FakeBrokerAnswer FakeBrokerAnswer::error(const FakeBrokerRequest& request, std::string code) {
  BrokerResponse response = base_reply(request, false);
  response.error = BrokerError{std::move(code), std::string("scripted failure")};
  return reply(response);
}

// Sent exactly as given: unlike reply(), no line feed is added, so a caller who wants a complete
// line must include one. An empty string acts like close_without_reply().
FakeBrokerAnswer FakeBrokerAnswer::raw(std::string bytes) {
  return {std::move(bytes), false};
}
FakeBrokerAnswer FakeBrokerAnswer::silence() {
  return {{}, true};
}
FakeBrokerAnswer FakeBrokerAnswer::close_without_reply() {
  return {{}, false};
}

struct FakeBroker::State {
  std::string pipe_name;
  // Held by pointer so that stop() can destroy the loop while the rest of the state, such as the
  // recorded requests, stays readable.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::thread thread;
  mutable std::mutex mutex;
  FakeBrokerResponder responder;
  std::vector<FakeBrokerRequest> requests;
  std::size_t connections = 0;

  asio::awaitable<void> serve_one(platform::PipeStream stream) {
    std::string line;
    std::array<char, 4096> buffer{};
    // The limit is tested before each read, so a line can pass it by one buffer: at 65535 bytes
    // without a line feed, one more read may bring it to 69631.
    while (line.find('\n') == std::string::npos && line.size() < kRequestLimit) {
      auto n = co_await stream.read_some(buffer, std::chrono::milliseconds(10'000));
      // A timeout, an error or a closed client ends the reading, but what arrived so far, even
      // nothing, is still recorded and answered.
      if (!n || *n == 0) break;
      line.append(buffer.data(), *n);
    }
    // Cuts at the first line feed; bytes after it are dropped, as a connection carries one
    // request.
    if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    FakeBrokerRequest request{line, nullptr, std::chrono::steady_clock::now()};
    // On a parse failure json stays null, while the raw line is still there for the test to
    // inspect.
    if (auto parsed = parse_json_strict(line)) request.json = std::move(*parsed);
    FakeBrokerResponder current;
    {
      // The lock covers only the recording and the copy of the responder. Calling the responder
      // outside it lets the callback use requests() or respond() without deadlocking on this
      // mutex. The request is recorded before any answer goes out, so a client that has its reply
      // can already find it in requests().
      std::lock_guard lock(mutex);
      requests.push_back(request);
      ++connections;
      current = responder;
    }
    // Runs on the broker's only thread, so a slow responder holds up the other connections, and
    // one that called stop() would try to join its own thread. With no responder set, the client
    // just sees the pipe close.
    const FakeBrokerAnswer answer = current ? current(request) : FakeBrokerAnswer::close_without_reply();
    if (answer.hang) {
      // Waiting here keeps this coroutine, and the stream it owns, alive, which is what holds the
      // pipe open. Returning after the limit, or being destroyed by stop(), releases it.
      asio::steady_timer timer(co_await asio::this_coro::executor, kSilenceLimit);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // The write result is ignored because a client may have gone away on purpose.
    if (!answer.bytes.empty())
      (void)co_await stream.write_all(answer.bytes, std::chrono::milliseconds(10'000));
    stream.close();
  }

  // Each turn makes one pipe instance, waits for a client and hands the stream to its own
  // coroutine, so a silent connection doesn't keep later clients out. The loop ends for good when
  // an instance can't be made or a wait fails.
  asio::awaitable<void> accept_loop() {
    bool first = true;
    for (;;) {
      platform::PipeInstanceOptions options;
      // Only the first instance claims the name as new; later ones join a name that this broker
      // already serves, so they must not ask to be first.
      options.first_instance = first;
      first = false;
      auto instance = platform::PipeServerInstance::create(io->get_executor(), pipe_name, options);
      if (!instance) co_return;
      auto stream = co_await instance->wait_for_client();
      if (!stream) co_return;
      asio::co_spawn(*io, serve_one(std::move(*stream)), asio::detached);
    }
  }
};

FakeBroker::FakeBroker(std::string pipe_name) : state_(std::make_shared<State>()) {
  state_->pipe_name = std::move(pipe_name);
  // Make the first instance before returning, so the name exists when clients start.
  asio::co_spawn(*state_->io, state_->accept_loop(), asio::detached);
  // Runs the accept loop on the calling thread up to its first wait, before the broker thread
  // exists, so the two never run it together.
  state_->io->poll();
  // The raw pointer is enough because stop() joins this thread before it destroys the loop.
  state_->thread = std::thread([io = state_->io.get()] { io->run(); });
}

FakeBroker::~FakeBroker() {
  stop();
}

// Needs no lock: the name is set before the thread starts and not changed afterwards.
const std::string& FakeBroker::endpoint() const {
  return state_->pipe_name;
}

// Applies to requests recorded from now on; a connection that already copied the old responder
// still answers with it.
void FakeBroker::respond(FakeBrokerResponder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

// Returns a copy, because the broker thread may append to the list as soon as the lock is
// released.
std::vector<FakeBrokerRequest> FakeBroker::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeBroker::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

void FakeBroker::stop() {
  // Makes a second call harmless, as when a test stops the broker and the destructor then does so
  // again.
  if (!state_->thread.joinable()) return;
  // The order matters: stopping makes run() return, the join then guarantees that no coroutine is
  // executing, and only after that may the loop be destroyed.
  state_->io->stop();
  state_->thread.join();
  // Destroying the loop drops the pending coroutines, and with them every instance and stream.
  state_->io.reset();
}

// Repeats the seed 48 times, so 'a' and 'b' give two different capabilities of equal length.
std::string test_capability(char seed) {
  return std::string(48, seed);
}

void write_test_descriptor(const std::filesystem::path& path, const std::string& endpoint,
                           const std::string& bootstrap_capability) {
  std::filesystem::create_directories(path.parent_path());
  (void)write_file_atomically(path,
                              cvcli::auth::encode_launcher_descriptor({1, endpoint, bootstrap_capability}));
}

}  // namespace corvane::testkit
