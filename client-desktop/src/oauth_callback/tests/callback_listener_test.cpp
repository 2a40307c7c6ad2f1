/*
 * Runs the real callback listener on loopback ports and plays both of its partners: a browser that
 * sends raw requests, and the interface that accepts or refuses each delivery. A request goes from
 * browser_request through the listener into CallbackSink, and an answer from a second thread
 * releases the reply. That thread has to be started before the blocking request and joined before
 * the test ends. The registry's timings are shortened or lengthened per test, so that elapsed time
 * tells an answer from a time-out.
 */
#include "oauth_callback/callback_listener.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "oauth_callback/callback_request.h"
#include "platform/testing/program_run.h"

namespace corvane::client::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One leading plus and leading zeros are accepted, zero itself is not. 18446744073709551615 is the
// largest 64-bit unsigned value; the next number must give nothing rather than wrap to 0.
TEST(PositiveDecimalTest, OnlyPositiveDigitsInRangePass) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_positive_decimal(text), value) << text;
}

// The web interface as the listener sees it: every "oauth://url" payload arrives here, and the
// test answers (or not) through acknowledge_oauth_callback.
class CallbackSink {
 public:
  // The returned function holds a pointer to this object, so the sink must outlive every listener
  // started with it. A failing emit returns before the payload is stored and so leaves count()
  // unchanged.
  CallbackEventSink sink() {
    return [this](const OrderedJson& payload) -> Status {
      std::lock_guard lock(mutex_);
      if (fail_) return Error("window is gone");
      payloads_.push_back(payload);
      arrived_.notify_all();
      return {};
    };
  }
  // Written without the mutex, so call it before a listener that could emit is started.
  void fail_emits() { fail_ = true; }

  // Waits for the n-th payload (1-based).
  std::optional<OrderedJson> await(std::size_t n, milliseconds limit = milliseconds(5000)) {
    std::unique_lock lock(mutex_);
    // Payloads are never removed, so a delivery that has already been answered can be fetched
    // again by its number, at once. The caller gets a copy.
    if (!arrived_.wait_for(lock, limit, [&] { return payloads_.size() >= n; })) return std::nullopt;
    return payloads_[n - 1];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<OrderedJson> payloads_;
  bool fail_ = false;
};

// A browser request over a fresh connection: sends the bytes and reads the whole reply.
std::string browser_request(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the listener closes the connection. The end of the stream is reported as an error,
  // so ec is taken to avoid an exception and then left unread; the bytes received so far stay in
  // reply.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// The Host names the same port as the connection, because the parser refuses a request whose Host
// port differs from the listener's.
std::string callback_get(std::uint16_t port, std::string_view query = "") {
  return "GET /callback" + std::string(query) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\n\r\n";
}

std::string status_line(const std::string& reply) {
  // Without a line break, find gives npos and the whole reply is returned, so an empty reply shows
  // up as an empty status line.
  return reply.substr(0, reply.find("\r\n"));
}

class CallbackListenerTest : public ::testing::Test {
 protected:
  // The page load has to come before any start: until then the registry has no frontend
  // generation, and generation() would dereference an error.
  void SetUp() override {
    registry_ = std::make_shared<OAuthServerRegistry>();
    registry_->timings.delivery_wait = milliseconds(400);
    registry_->timings.answer_wait = milliseconds(600);
    registry_->timings.stop_wait = milliseconds(1000);
    on_main_page_load(*registry_);
  }

  // Cancels each recorded lease while events_ still exists, since the listeners call into it.
  // Results are dropped because a test may have cancelled or replaced a lease itself.
  void TearDown() override {
    for (const auto& lease : started_)
      (void)cancel_oauth_callback_listener(*registry_, lease.port, std::to_string(lease.lease));
  }

  // An empty list means one port that was just free. On failure the test is marked as failed and a
  // default lease is returned, so the caller runs on; only real leases are recorded for TearDown.
  OAuthCallbackLease start(std::vector<std::uint16_t> ports = {}) {
    if (ports.empty()) ports = {free_port()};
    auto lease = start_oauth_callback_listener(registry_, events_.sink(), ports, generation());
    EXPECT_TRUE(lease.ok()) << (lease.ok() ? "" : lease.error().message());
    if (!lease.ok()) return {};
    started_.push_back(*lease);
    return *lease;
  }

  std::string generation() { return *read_frontend_generation(*registry_); }

  // A port that was free a moment ago.
  static std::uint16_t free_port() {
    asio::io_context io;
    // Port 0 lets the system choose. The probe closes on return, so another program could take the
    // port before the listener binds it.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
  }

  // Answers the n-th delivery as soon as it arrives.
  std::thread answer(std::size_t n, bool accepted) {
    // ASSERT_TRUE leaves only this thread's function, not the test. The browser is then released
    // by the listener's own delivery wait.
    return std::thread([this, n, accepted] {
      auto payload = events_.await(n);
      ASSERT_TRUE(payload.has_value());
      EXPECT_TRUE(
          acknowledge_oauth_callback(*registry_, (*payload)["deliveryId"].get<std::string>(), accepted).ok());
    });
  }

  std::shared_ptr<OAuthServerRegistry> registry_;
  CallbackSink events_;
  std::vector<OAuthCallbackLease> started_;
};

TEST_F(CallbackListenerTest, TheBrowserGetsThePageOnlyWhenTheInterfaceAccepts) {
  const OAuthCallbackLease lease = start();
  const std::string query = "?code=abc&state=xyz";

  std::thread yes = answer(1, true);
  const std::string accepted = browser_request(lease.port, callback_get(lease.port, query));
  yes.join();
  EXPECT_EQ(accepted, oauth_callback_response(true));
  const OrderedJson first = *events_.await(1);
  // The whole text is compared, which fixes the key order and shows that the delivery ID is a JSON
  // string, not a number.
  EXPECT_EQ(to_compact_json(first), "{\"url\":\"http://localhost:" + std::to_string(lease.port) +
                                        "/callback" + query + "\",\"deliveryId\":\"1\"}");

  // Refused: 404 at once, well before the delivery wait ends.
  registry_->timings.delivery_wait = milliseconds(5000);
  std::thread no = answer(2, false);
  const auto before = Clock::now();
  EXPECT_EQ(browser_request(lease.port, callback_get(lease.port)), oauth_callback_response(false));
  // 3 s lies well below the 5 s delivery wait, so a refusal that was ignored until the time-out
  // would fail here.
  EXPECT_LT(Clock::now() - before, milliseconds(3000));
  no.join();
  EXPECT_EQ((*events_.await(2))["deliveryId"], "2");
}

TEST_F(CallbackListenerTest, AnUnansweredDeliveryIsRefusedAndCannotBeAnsweredLater) {
  const OAuthCallbackLease lease = start();
  const auto before = Clock::now();
  EXPECT_EQ(status_line(browser_request(lease.port, callback_get(lease.port))), "HTTP/1.1 404 Not Found");
  // The lower bound shows that the listener really held the request for the 400 ms set in SetUp,
  // rather than refusing it outright.
  EXPECT_GE(Clock::now() - before, registry_->timings.delivery_wait);
  const std::string id = (*events_.await(1))["deliveryId"];
  EXPECT_EQ(acknowledge_oauth_callback(*registry_, id, true).error().message(),
            "OAuth callback delivery is no longer pending");

  // Both answers come from one thread, in order: the first uses up the ID, so the second finds
  // nothing pending although the same delivery had just been valid.
  std::thread twice([&] {
    auto payload = events_.await(2);
    const std::string second = (*payload)["deliveryId"];
    EXPECT_TRUE(acknowledge_oauth_callback(*registry_, second, true).ok());
    EXPECT_EQ(acknowledge_oauth_callback(*registry_, second, true).error().message(),
              "OAuth callback delivery is no longer pending");
  });
  EXPECT_EQ(status_line(browser_request(lease.port, callback_get(lease.port))), "HTTP/1.1 200 OK");
  twice.join();

  for (const std::string& bad : std::vector<std::string>{"", "0", "-1", "abc"}) {
    EXPECT_EQ(acknowledge_oauth_callback(*registry_, bad, true).error().message(),
              "OAuth callback delivery ID is invalid");
  }
}

TEST_F(CallbackListenerTest, RequestsThatAreNotTheCallbackAre404WithoutADelivery) {
  // Keeps the last part of the test short, where the reply comes only after this limit has run
  // out.
  registry_->timings.head_limit = milliseconds(200);
  const OAuthCallbackLease lease = start();
  const std::string port = std::to_string(lease.port);
  const std::string callback = callback_get(lease.port);
  std::string oversized = callback;
  // The filler goes in right after the request line. Its value alone is kMaxRequestHeadBytes long,
  // so the head is over the limit while its request line and Host stay valid.
  oversized.insert(oversized.find("\r\n") + 2, "X: " + std::string(kMaxRequestHeadBytes, 'a') + "\r\n");
  for (const std::string& request : std::vector<std::string>{
           "GET /callback HTTP/1.1\r\nHost: example.com:" + port + "\r\n\r\n",
           "POST /callback HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 0\r\n\r\n",
           "GET /callback/ HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n",
           "GET /callback HTTP/1.1\r\n\r\n",
           callback + "\xff",  // not UTF-8 after the blank line, in the read that ends the head
           oversized,
       }) {
    EXPECT_EQ(browser_request(lease.port, request), oauth_callback_response(false)) << request.substr(0, 80);
  }
  // A refused delivery would give the same 404; the zero count shows that these requests never
  // reached the interface.
  EXPECT_EQ(events_.count(), 0u);

  // A connection that sends nothing is answered 404 once the head read gives up.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::address_v4::loopback(), lease.port));
  std::string reply;
  boost::system::error_code ec;
  asio::read(idle, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply, oauth_callback_response(false));
}

#ifndef _WIN32  // the browser is the host's curl program, which a Windows program cannot start
TEST_F(CallbackListenerTest, CurlSeesThePageAndTheRefusal) {
  const OAuthCallbackLease lease = start();
  // The -w option makes curl print a line break and the status code after the body, hence the
  // "\n200" and "\n404" endings below.
  const auto curl = [](const std::string& url) {
    return platform::testing::run_program("/usr/bin/curl",
                                          {"-s", "-S", "--max-time", "10", "-w", "\n%{http_code}", url})
        .out;
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(lease.port);
  std::thread yes = answer(1, true);
  EXPECT_EQ(curl(base + "/callback?code=1"),
            "<html><body>登录请求已安全返回客户端，请返回 Corvane Zuro 查看结果。</body></html>\n200");
  yes.join();
  EXPECT_EQ((*events_.await(1))["url"], base + "/callback?code=1");
  // No answering thread is needed, as a wrong path is refused without a delivery.
  EXPECT_EQ(curl(base + "/other"), "Not Found\n404");
}
#endif

TEST_F(CallbackListenerTest, StartsCarryTheCurrentGenerationAndValidPorts) {
  // A registry of its own, because SetUp has already given the shared one a generation.
  auto registry = std::make_shared<OAuthServerRegistry>();
  EXPECT_EQ(read_frontend_generation(*registry).error().message(),
            "OAuth frontend generation is not initialized");
  on_main_page_load(*registry);
  EXPECT_EQ(*read_frontend_generation(*registry), "1");
  on_main_page_load(*registry);
  EXPECT_EQ(*read_frontend_generation(*registry), "2");

  const std::uint16_t port = free_port();
  // A start that succeeds against expectation comes back as "started", so the comparison fails
  // with a readable text instead of reading an error that is not there.
  const auto start_error = [&](std::vector<std::uint16_t> ports, std::string_view generation) {
    auto result = start_oauth_callback_listener(registry, events_.sink(), ports, generation);
    return result.ok() ? std::string("started") : result.error().message();
  };
  EXPECT_EQ(start_error({}, "2"), "OAuth callback ports are invalid");
  // One zero spoils the whole list, even though the port before it could be bound.
  EXPECT_EQ(start_error({port, 0}, "2"), "OAuth callback ports are invalid");
  EXPECT_EQ(start_error({port}, "0"), "OAuth frontend generation is invalid");
  EXPECT_EQ(start_error({port}, "x"), "OAuth frontend generation is invalid");
  // "1" is well formed but belongs to the first page load; the second one moved the registry to 2.
  EXPECT_EQ(start_error({port}, "1"), "OAuth listener start belongs to an obsolete WebView");

  // After the largest value the count goes on at 1, not 0, since "0" is refused as a generation.
  registry->frontend_generation = std::numeric_limits<std::uint64_t>::max();
  on_main_page_load(*registry);
  EXPECT_EQ(*read_frontend_generation(*registry), "1");
}

TEST_F(CallbackListenerTest, ASecondStartRebindsTheSamePortWithANewLease) {
  const OAuthCallbackLease first = start();
  // The first lease has not been cancelled, so this start has to take the port over from a running
  // listener.
  const OAuthCallbackLease second = start({first.port});
  EXPECT_EQ(second.port, first.port);
  EXPECT_GT(second.lease, first.lease);

  // The old lease no longer stops anything; the new listener still answers.
  EXPECT_TRUE(cancel_oauth_callback_listener(*registry_, first.port, std::to_string(first.lease)).ok());
  std::thread yes = answer(1, true);
  EXPECT_EQ(status_line(browser_request(second.port, callback_get(second.port))), "HTTP/1.1 200 OK");
  yes.join();

  EXPECT_EQ(cancel_oauth_callback_listener(*registry_, second.port, "0").error().message(),
            "OAuth callback lease is invalid");
  EXPECT_TRUE(cancel_oauth_callback_listener(*registry_, second.port, std::to_string(second.lease)).ok());
  // The cancelled listener must also be gone from the registry, not just closed.
  EXPECT_TRUE(registry_->listeners.lock()->operator*().empty());
  // The port is free again: nothing listens on it.
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // The overload with ec reports the expected refusal as a value; the other one would throw.
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), second.port), ec);
  EXPECT_TRUE(ec);
}

TEST_F(CallbackListenerTest, APortWhoseBrowserConnectionLingersCanBeLeasedAgainAtOnce) {
  const OAuthCallbackLease first = start();
  std::thread yes = answer(1, true);
  EXPECT_EQ(status_line(browser_request(first.port, callback_get(first.port))), "HTTP/1.1 200 OK");
  yes.join();
  // Stops the test here on failure, because a listener still running would make the second start a
  // takeover, which is another case.
  ASSERT_TRUE(cancel_oauth_callback_listener(*registry_, first.port, std::to_string(first.lease)).ok());
  // The listener closed the browser's connection itself, so it lingers on the port; the next
  // sign-in still gets the same port.
  const OAuthCallbackLease second = start({first.port});
  EXPECT_EQ(second.port, first.port);
}

TEST_F(CallbackListenerTest, TheFirstFreePortOfTheListIsUsed) {
  asio::io_context io;
  // This acceptor holds its port until the test ends, so busy stays taken for both starts.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  const std::uint16_t free = free_port();
  const OAuthCallbackLease lease = start({busy, free});
  EXPECT_EQ(lease.port, free);

  // Calls the function directly, since start() would count the expected failure as a test failure.
  auto failed = start_oauth_callback_listener(registry_, events_.sink(), {busy}, generation());
  ASSERT_FALSE(failed.ok());
  // The system's own text for the taken address (each system words it differently).
  EXPECT_EQ(failed.error().message(), boost::system::error_code(asio::error::address_in_use).message());
}

TEST_F(CallbackListenerTest, AFailedEmitIsARefusal) {
  events_.fail_emits();
  const OAuthCallbackLease lease = start();
  // With a 5 s wait, a reply within 3 s can only come from the failed emit itself, not from the
  // delivery timing out.
  registry_->timings.delivery_wait = milliseconds(5000);
  const auto before = Clock::now();
  EXPECT_EQ(status_line(browser_request(lease.port, callback_get(lease.port))), "HTTP/1.1 404 Not Found");
  EXPECT_LT(Clock::now() - before, milliseconds(3000));
  // The failed delivery must not stay behind as pending, where a later answer could still find it.
  EXPECT_TRUE(registry_->pending_deliveries.lock()->operator*().empty());
}

// Any local program can connect to the callback port and send nothing. Such connections are
// bounded each on their own and never hold up the browser's callback.
TEST_F(CallbackListenerTest, IdleConnectionsDoNotHoldUpTheCallback) {
  // Long enough for the idle connections to stay open through the whole exchange; if the callback
  // had to wait for them to expire, it would miss the bound checked below.
  registry_->timings.head_limit = milliseconds(4000);
  const OAuthCallbackLease lease = start();
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 32; ++i) {
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), lease.port));
  }
  const auto sent = Clock::now();
  std::thread yes = answer(1, true);
  const std::string reply = browser_request(lease.port, callback_get(lease.port, "?code=c&state=s"));
  const auto waited = Clock::now() - sent;
  yes.join();
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_LT(waited, registry_->timings.head_limit)
      << "the callback waited " << std::chrono::duration_cast<milliseconds>(waited).count()
      << " ms behind idle connections";
  // The idle connections are still open: they were not what made room.
  for (auto& socket : idle) {
    // A non-blocking read tells the cases apart: would_block means open with nothing received,
    // while a closed connection or a 404 already sent would give another result.
    socket.non_blocking(true);
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
  }
}

TEST_F(CallbackListenerTest, ManyConcurrentBrowsersAreAllAnswered) {
  const OAuthCallbackLease lease = start();
  std::atomic<bool> done{false};
  std::thread interface([&] {
    // Answers in order of arrival, whichever browser each delivery belongs to. The bound matches
    // the twelve requests, and a payload that stays away for 5 s ends the thread, so join() cannot
    // hang.
    for (std::size_t n = 1; n <= 12 && !done; ++n) {
      auto payload = events_.await(n, milliseconds(5000));
      if (!payload) return;
      (void)acknowledge_oauth_callback(*registry_, (*payload)["deliveryId"].get<std::string>(), true);
    }
  });
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < 12; ++i) {
    // The async policy gives each request its own thread; a deferred one would run inside get(),
    // one after another, and nothing would be concurrent.
    replies.push_back(std::async(std::launch::async,
                                 [&] { return browser_request(lease.port, callback_get(lease.port)); }));
  }
  for (auto& reply : replies) EXPECT_EQ(status_line(reply.get()), "HTTP/1.1 200 OK");
  done = true;
  interface.join();
}

}  // namespace
}  // namespace corvane::client::oauth
