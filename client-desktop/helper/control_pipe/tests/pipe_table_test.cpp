// The control pipe end to end: real pipe, real requests, replies compared byte for byte.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/json.h"
#include "control_pipe/pipe_listener.h"
#include "control_pipe/testing/pipe_client.h"
#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "test_support.h"

#ifndef _WIN32
// Another account comes from a forked child that changes its user: Windows has no fork, and
// wine runs every process as the one user. These run on the stand-ins.
#include <grp.h>
#include <unistd.h>

#include "platform/testing/forked_child.h"
#endif

namespace corvane::helper::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class PipeTest : public HelperFixture {
 protected:
  // Claims the pipe and serves it on the io_context until the stop signal is set.
  void start_serving(SessionLimits limits = {}, ListenerTimings timings = {}) {
    auto claimed = run(claim_control_pipe(false, timings));
    ASSERT_TRUE(std::holds_alternative<PipeOwned>(claimed));
    serving_ = asio::co_spawn(io_,
                              serve_control_pipe(std::move(std::get<PipeOwned>(claimed).instance), context_,
                                                 stop_, timings, limits),
                              asio::use_future);
  }
  ~PipeTest() override {
    stop_->set();
    if (serving_.valid()) serving_.wait_for(5s);
  }
  Conversation converse_now(std::string bytes, std::size_t want, std::chrono::milliseconds timeout = 5s) {
    return run(converse(std::move(bytes), want, timeout));
  }

  std::shared_ptr<HelperStopSignal> stop_ = HelperStopSignal::create();
  std::future<void> serving_;
};

std::string list_of(std::size_t n, std::string_view stem) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"" + std::string(stem) + std::to_string(i) + ".example\"";
  }
  return out + "]";
}

std::string controller_list(std::size_t n, std::string_view ip) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"host":"c)" + std::to_string(i) + R"(.example","ip":")" + std::string(ip) + "\"}";
  }
  return out + "]";
}

TEST_F(PipeTest, RepliesByteForByte) {
  install_managed_tunnel_program();
  // As a JSON string: a Windows path's separators are escaped.
  const std::string zet = Json(platform::path_text(managed_tunnel_program_path())).dump();
  const std::string managed = R"({"cmd":"ziti_start","zet_bin":)" + zet;
  const std::string status_record =
      R"({"running":false,"lifecycle_busy":false,"network_enabled":false,"resolver_count":0,)"
      R"("process_cleanup_confirmed":true,"pid":null,"started_at":null,"identity_path":null,"last_error":null,)"
      R"("restarts":0,"stdout_tail":[],"fully_ready":false,"router_connected":false,"services_count":0,)"
      R"("dns_healthy":null,"dns_ready_flushed":false,"data_plane_healthy":null,"data_plane_successes":0})";
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"stats"})", "{}"},
      {R"({"cmd":"status"})", R"({"status":"idle","helper_pid":4242})"},
      {R"({"cmd":"status","cmd":"status"})", R"({"error":"invalid JSON command","ok":false})"},
      {R"({"cmd":null})", R"({"error":"invalid JSON command","ok":false})"},
      {R"({"identity_path":"x"})", R"({"error":"invalid JSON command","ok":false})"},
      {"", R"({"error":"invalid JSON command","ok":false})"},
      {R"({"cmd":"stats"}x)", R"({"error":"invalid JSON command","ok":false})"},
      {R"({"cmd":"Ziti_status"})", R"({"error":"unknown helper command: Ziti_status","ok":false})"},
      {R"({"cmd":"ziti_status","extra":[{"a":null},null]})", status_record},
      {"{\"cmd\":\"ziti_status\"}\r", status_record},
      {R"({"cmd":"ziti_network_changed"})", R"({"ok":true})"},
      {R"({"cmd":"ziti_stats"})",
       R"({"tx_bytes":0,"rx_bytes":0,"services":[],"router_connected":false,"network_enabled":false,)"
       R"("dns_healthy":null,"dns_ready_flushed":false,"lifecycle_busy":false})"},
      {R"({"cmd":"ziti_start"})", R"({"last_error":"ziti_start requires zet_bin","running":false})"},
      {managed + "}", R"({"last_error":"ziti_start requires identity_path","running":false})"},
      {R"({"cmd":"ziti_start","zet_bin":"C:\\Temp\\ziti-edge-tunnel.exe"})",
       R"({"last_error":"refusing to execute an unmanaged ziti-edge-tunnel binary","running":false})"},
      {managed + R"(,"identity_dir":"C:\\x"})",
       R"({"last_error":"identity_dir is not supported by the managed tunnel","running":false})"},
      {managed + R"(,"dns_ip_range":"100.64.10.0/24"})",
       R"({"last_error":"refusing to configure an unmanaged tunnel DNS range","running":false})"},
      {managed + R"(,"dns_resolver_domains":)" + list_of(17, "d") + "}",
       R"j({"last_error":"too many DNS resolver domain entries (maximum 16)","running":false})j"},
      {managed + R"(,"dns_resolver_domains":)" + list_of(16, "d") + R"(,"warmup_hosts":)" + list_of(65, "w") +
           "}",
       R"j({"last_error":"too many DNS warmup host entries (maximum 64)","running":false})j"},
      {managed + R"(,"warmup_hosts":["bad_name"]})",
       R"({"last_error":"invalid DNS warmup host entry","running":false})"},
      {managed + R"(,"warmup_hosts":)" + list_of(64, "w") + R"(,"controller_hosts":)" +
           controller_list(17, "10.0.0.1") + "}",
       R"j({"last_error":"too many controller host entries (maximum 16)","running":false})j"},
      {managed + R"(,"controller_hosts":)" + controller_list(1, "10.0.0.01") + "}",
       R"({"last_error":"invalid controller host entry","running":false})"},
      {managed + R"(,"controller_hosts":)" + controller_list(16, "10.0.0.1") +
           R"(,"identity_path":"relative\\x"})",
       R"({"last_error":"identity path must be absolute","running":false})"},
      {R"({"cmd":"ziti_reset_identity"})",
       R"({"data_plane_healthy":null,"data_plane_successes":0,"dns_healthy":null,"dns_ready_flushed":false,)"
       R"("fully_ready":false,"identity_path":null,"identity_reset":false,)"
       R"("last_error":"ziti_reset_identity requires identity_path","lifecycle_busy":false,"network_enabled":false,)"
       R"("pid":null,"process_cleanup_confirmed":true,"resolver_count":0,"restarts":0,"router_connected":false,)"
       R"("running":false,"services_count":0,"started_at":null,"stdout_tail":[]})"},
      {R"({"cmd":"ziti_stop"})",
       R"({"command_ok":true,"data_plane_healthy":null,"data_plane_successes":0,"dns_healthy":null,)"
       R"("dns_ready_flushed":false,"fully_ready":false,"identity_path":null,"last_error":null,)"
       R"("lifecycle_busy":false,"network_enabled":false,"pid":null,"process_cleanup_confirmed":true,)"
       R"("resolver_count":0,"restarts":0,"router_connected":false,"running":false,"services_count":0,)"
       R"("started_at":null,"stdout_tail":[]})"},
  };
  start_serving();
  // Every case on a fresh connection, as the desktop client does.
  for (const auto& c : cases) {
    auto conversation = converse_now(c.request + "\n", 1);
    ASSERT_EQ(conversation.lines.size(), 1u) << c.request << " " << conversation.error;
    EXPECT_EQ(conversation.lines[0], c.reply) << c.request;
  }
  // The same requests on one connection, written at once, answered in order.
  std::string all;
  for (const auto& c : cases) all += c.request + "\n";
  auto together = converse_now(all, cases.size());
  ASSERT_EQ(together.lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(together.lines[i], cases[i].reply) << cases[i].request;
  EXPECT_NE(log_text().find("invalid helper IPC JSON"), std::string::npos);
}

std::string nested(std::string_view open, std::string_view close, int levels, bool closed = true) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  if (closed)
    for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST_F(PipeTest, DeepNestingAndNulBytesAreInvalidCommandsAndServingGoesOn) {
  start_serving();
  std::vector<std::string> hostile;
  for (const bool closed : {true, false}) {
    for (const std::string& deep : {nested("[", "]", 20000, closed), nested(R"({"a":)", "}", 9000, closed)}) {
      hostile.push_back(deep);
      hostile.push_back(R"({"cmd":)" + deep + "}");
      hostile.push_back(R"({"cmd":"ziti_start","identity_path":)" + deep + "}");
      hostile.push_back(R"({"cmd":"ziti_start","controller_hosts":[{"host":"c.example","ip":)" + deep +
                        "}]}");
      hostile.push_back(R"({"extra":)" + deep + R"(,"cmd":"status"})");
    }
  }
  using namespace std::string_literals;
  hostile.push_back("{\"cmd\":\"status\"}\0{\"cmd\":\"shutdown\"}"s);
  hostile.push_back("{\"cmd\":\"sta\0tus\"}"s);
  std::string all;
  for (const auto& line : hostile) all += line + "\n";
  all += R"({"cmd":"status"})"
         "\n";
  auto conversation = converse_now(all, hostile.size() + 1);
  ASSERT_EQ(conversation.lines.size(), hostile.size() + 1) << conversation.error;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(conversation.lines[i], R"({"error":"invalid JSON command","ok":false})") << i;
  }
  EXPECT_EQ(conversation.lines.back(), R"({"status":"idle","helper_pid":4242})");
}

TEST_F(PipeTest, RequestLineLimitsAndFraming) {
  start_serving();
  // Exactly 65536 bytes before the line feed: accepted.
  std::string prefix = R"({"cmd":"stats","pad":")";
  std::string line = prefix + std::string(kMaxRequestLineBytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(line.size(), kMaxRequestLineBytes);
  auto accepted = converse_now(line + "\n", 1);
  ASSERT_EQ(accepted.lines.size(), 1u);
  EXPECT_EQ(accepted.lines[0], "{}");
  // One byte more: refused and closed.
  auto refused = converse_now(line + " \n" + R"({"cmd":"stats"})" + "\n", 2);
  ASSERT_EQ(refused.lines.size(), 1u);
  EXPECT_EQ(refused.lines[0], R"({"error":"IPC request exceeds 65536 bytes","ok":false})");
  EXPECT_TRUE(refused.closed);
  // Not UTF-8: refused and closed.
  auto bad = converse_now("{\"cmd\":\"st\xff\"}\n", 2);
  ASSERT_EQ(bad.lines.size(), 1u);
  EXPECT_EQ(bad.lines[0], R"({"error":"IPC request is not valid UTF-8","ok":false})");
  EXPECT_TRUE(bad.closed);
  // A client that leaves in the middle of a line gets an attempted reply; the log names it.
  (void)converse_now(R"({"cmd":)", 0, 100ms);
  // 128 requests per connection, then the session ends without reading more.
  std::string many;
  for (int i = 0; i < 129; ++i)
    many += R"({"cmd":"stats"})"
            "\n";
  auto budget = converse_now(many, 129);
  EXPECT_EQ(budget.lines.size(), 128u);
  EXPECT_TRUE(budget.closed);
}

TEST_F(PipeTest, SilentAndSlowClientsAreAnsweredAndClosed) {
  SessionLimits limits;
  limits.first_request_timeout = 300ms;
  limits.next_request_timeout = 400ms;
  start_serving(limits);
  auto silent = converse_now("", 1);
  ASSERT_EQ(silent.lines.size(), 1u);
  EXPECT_EQ(silent.lines[0], R"({"error":"IPC request timed out after 300ms","ok":false})");
  auto after_one = converse_now(R"({"cmd":"stats"})"
                                "\n",
                                3);
  ASSERT_EQ(after_one.lines.size(), 2u);
  EXPECT_EQ(after_one.lines[1], R"({"error":"IPC request timed out after 400ms","ok":false})");
  EXPECT_TRUE(after_one.closed);
  EXPECT_NE(log_text().find("closing malformed or stalled helper IPC client"), std::string::npos);
}

TEST_F(PipeTest, ShutdownIsAnsweredThenStopsServingAndSessions) {
  SessionLimits limits;
  limits.first_request_timeout = 30s;
  start_serving(limits);
  // A session waiting for its request ends without a reply when the stop comes. It is connected
  // before the shutdown request, whose own connection the helper takes only after this one.
  auto waiting_stream = run(open_control_pipe(kOpenPatience));
  ASSERT_TRUE(waiting_stream.ok()) << waiting_stream.error().message();
  auto waiting = asio::co_spawn(
      io_,
      [](platform::PipeStream stream) -> asio::awaitable<Conversation> {
        co_return co_await read_replies(stream, 1, 10s);
      }(std::move(*waiting_stream)),
      asio::use_future);
  auto shutdown = converse_now(R"({"cmd":"shutdown"})"
                               "\n",
                               1);
  ASSERT_EQ(shutdown.lines.size(), 1u);
  EXPECT_EQ(shutdown.lines[0], R"({"status":"shutdown","helper_pid":4242})");
  EXPECT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(stop_->is_set());
  auto ended = waiting.get();
  EXPECT_TRUE(ended.lines.empty());
  EXPECT_TRUE(ended.closed);
  EXPECT_NE(log_text().find("cmd=\"shutdown\""), std::string::npos);
}

TEST_F(PipeTest, ANewcomerBeyondThe32SessionsTakesAnIdleOnesPlaceAndIsClosedWhenAllWork) {
  SessionLimits limits;
  limits.first_request_timeout = 30s;
  start_serving(limits);
  const std::string stats = R"({"cmd":"stats"})"
                            "\n";
  // Free instances listen while clients are served: 32 clients that arrive together all get one.
  std::vector<platform::PipeStream> held;
  for (int i = 0; i < 32; ++i) {
    auto stream = run(open_control_pipe(2s));
    ASSERT_TRUE(stream.ok()) << i << " " << stream.error().message();
    held.push_back(std::move(*stream));
  }
  // Every session is taken, each waiting for its request: a newer connection is answered, and one
  // of the waiting sessions (the one that waited longest) is closed without a reply.
  auto newer = converse_now(stats, 1);
  ASSERT_EQ(newer.lines, std::vector<std::string>{"{}"}) << newer.error;
  std::vector<std::size_t> closed;
  for (int round = 0; round < 100 && closed.empty(); ++round) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      auto seen = run(read_replies(held[i], 1, 10ms));
      EXPECT_TRUE(seen.lines.empty());
      if (seen.closed) closed.push_back(i);
    }
  }
  ASSERT_EQ(closed.size(), 1u);
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(closed.front()));
  auto another = run(open_control_pipe(2s));
  ASSERT_TRUE(another.ok()) << another.error().message();
  held.push_back(std::move(*another));

  // When every session executes a command (each "ziti_stop" waits for the tunnel's lifecycle,
  // held here), a newer connection is closed without a word and the limit is logged.
  auto lifecycle = supervisor_->lifecycle_lock().try_lock();
  ASSERT_TRUE(lifecycle.has_value());
  for (auto& stream : held) {
    ASSERT_TRUE(run(stream.write_all(R"({"cmd":"ziti_stop"})"
                                     "\n",
                                     2s)));
  }
  const auto logged = [this] {
    return log_text().find("helper IPC concurrency limit reached rejected_clients=1 max_clients=32") !=
           std::string::npos;
  };
  Conversation refused;
  for (int attempt = 0; attempt < 50 && !logged(); ++attempt) refused = converse_now(stats, 1, 2s);
  EXPECT_TRUE(refused.lines.empty());
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(logged()) << log_text();
  // The working sessions answer once the lifecycle is free.
  lifecycle->unlock();
  for (auto& stream : held) {
    auto answer = run(read_replies(stream, 1, 5s));
    ASSERT_EQ(answer.lines.size(), 1u);
    EXPECT_NE(answer.lines[0].find("\"command_ok\":true"), std::string::npos) << answer.lines[0];
  }
}

// Making an instance can take a while (in the Linux stand-in it waits for the pipe folder's lock,
// which clients listing the folder hold): the sessions already under way are answered meanwhile,
// and the client just taken is served once the instance made for the next client listens.
TEST_F(PipeTest, SessionsAreAnsweredWhileTheNextInstanceIsMade) {
  SessionLimits limits;
  limits.first_request_timeout = 30s;
  start_serving(limits);
  // The clients run on an io_context of this thread: the helper's thread may be the one held.
  asio::io_context clients;
  const auto on_clients = [&clients]<typename T>(asio::awaitable<T> task) {
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    auto done = asio::co_spawn(clients, wrapped(std::move(task)), asio::use_future);
    clients.restart();
    clients.run();
    return std::move(*done.get());
  };
  const std::string stats = R"({"cmd":"stats"})"
                            "\n";
  // A session under way: answered once already.
  auto served = on_clients(open_control_pipe(2s));
  ASSERT_TRUE(served.ok()) << served.error().message();
  ASSERT_TRUE(on_clients(served->write_all(stats, 2s)));
  ASSERT_EQ(on_clients(read_replies(*served, 1, 2s)).lines, std::vector<std::string>{"{}"});

  // Set once the hold is entered; the hold ends when `release` goes or is called.
  std::promise<void> entered;
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }
  } release;
  std::shared_future<void> released = release.promise.get_future().share();
  platform::FileFault hold{platform::FileOp::pipe_create, "", 0, 1};
  hold.hold = [&entered, released] {
    entered.set_value();
    (void)released.wait_for(10s);  // bounded: a failing test still ends
  };
  platform::ScopedFileFault fault(std::move(hold));

  // The next client is taken, and the instance made in its place is held.
  auto taken = on_clients(open_control_pipe(2s));
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  ASSERT_TRUE(on_clients(served->write_all(stats, 2s)));
  auto answered = on_clients(read_replies(*served, 1, 2s));
  EXPECT_EQ(answered.lines, std::vector<std::string>{"{}"}) << answered.error;

  ASSERT_TRUE(on_clients(taken->write_all(stats, 2s)));
  auto early = on_clients(read_replies(*taken, 1, 50ms));
  EXPECT_TRUE(early.lines.empty());
  EXPECT_FALSE(early.closed);
  release();
  auto late = on_clients(read_replies(*taken, 1, 2s));
  EXPECT_EQ(late.lines, std::vector<std::string>{"{}"}) << late.error;
}

#ifndef _WIN32
using platform::testing::ForkedChild;

// Drops a forked child to another account (its own group too).
bool become_user(std::uint32_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// A child forked while another thread of this process allocates can inherit a lock of the
// allocator held (the sanitizers' allocator takes none around fork) and hang at its first
// allocation. While this lives, the io thread and both threads of the blocking pool wait in a job
// of their own, holding nothing.
class ParkedThreads {
 public:
  ParkedThreads(asio::io_context& io, asio::thread_pool& pool) {
    auto park = [state = state_] {
      state->parked.count_down();
      (void)state->released.wait_for(30s);  // bounded: a failing test still ends
    };
    asio::post(io, park);
    asio::post(pool, park);
    asio::post(pool, park);
    state_->parked.wait();
  }
  ~ParkedThreads() { state_->release.set_value(); }
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;

 private:
  struct State {
    std::latch parked{3};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Five accounts grab every connection they can, as soon as an instance is free, and keep them
// without a word: together they would hold every session. A client of a sixth account is still
// answered within 2 seconds, every time.
TEST_F(PipeTest, AccountsGrabbingEveryConnectionCannotKeepAnotherAccountWaiting) {
  constexpr std::uint32_t kFirstGrabber = 65529;
  constexpr int kGrabbers = 5;
  constexpr std::uint32_t kOtherUser = 65534;
  constexpr int kRequests = 10;
  constexpr auto kAnswerWithin = 2s;
  SessionLimits limits;
  limits.first_request_timeout = 60s;  // a connection held without a word stays for the whole test
  // Every child is forked before the helper serves, with its threads parked, and starts on a
  // signal.
  std::optional<ParkedThreads> parked(std::in_place, io_, pool_);
  std::vector<std::unique_ptr<ForkedChild>> grabbers;
  for (int g = 0; g < kGrabbers; ++g) {
    grabbers.push_back(std::make_unique<ForkedChild>([g](ForkedChild& self) {
      if (!become_user(kFirstGrabber + static_cast<std::uint32_t>(g))) return 10;
      if (self.wait_for_parent(30s) != 'g') return 11;
      asio::io_context io;
      std::deque<platform::PipeStream> held;
      std::size_t opened = 0;
      const auto warm = std::chrono::steady_clock::now() + 2s;
      bool told = false;
      for (;;) {
        auto stream = platform::open_pipe(io.get_executor(), kControlPipeName);
        if (stream) {
          ++opened;
          held.push_back(std::move(*stream));
          if (held.size() > 64) held.pop_front();
        }
        if (!told && (opened >= 32 || std::chrono::steady_clock::now() > warm)) {
          self.signal_parent('r');
          told = true;
        }
      }
    }));
  }
  ForkedChild other([&](ForkedChild& self) {
    if (!become_user(kOtherUser)) return 10;
    if (self.wait_for_parent(60s) != 'g') return 11;
    // Each request has the whole bound: to find a free instance, to be taken and to be answered.
    auto ask = [&]() -> asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
      auto stream = co_await open_control_pipe(kAnswerWithin);
      if (!stream) co_return false;
      if (!co_await stream->write_all(R"({"cmd":"stats"})"
                                      "\n",
                                      kAnswerWithin))
        co_return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) co_return false;
      auto replies = co_await read_replies(*stream, 1, left);
      co_return replies.lines == std::vector<std::string>{"{}"} &&
          std::chrono::steady_clock::now() <= deadline;
    };
    asio::io_context io;
    for (int i = 0; i < kRequests; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      auto answered = asio::co_spawn(io, ask(), asio::use_future);
      io.restart();
      io.run();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
      self.send((answered.get() ? "y" : "n") + std::to_string(took.count()) + " ");
    }
    return 0;
  });
  parked.reset();
  start_serving(limits);
  for (auto& grabber : grabbers) grabber->signal_child('g');
  for (auto& grabber : grabbers) ASSERT_EQ(grabber->wait_for_signal(), 'r');
  other.signal_child('g');
  const std::string outcomes = other.read_all();
  EXPECT_EQ(other.wait(), 0);
  for (auto& grabber : grabbers) {
    grabber->kill_now();
    (void)grabber->wait();
  }
  // "y12 n2000 ...": answered or not, and the milliseconds each request took.
  int answered = 0;
  long slowest = 0;
  std::istringstream words(outcomes);
  for (std::string word; words >> word;) {
    answered += word[0] == 'y' ? 1 : 0;
    slowest = std::max(slowest, std::stol(word.substr(1)));
  }
  std::fprintf(stderr,
               "connection grab by %d accounts: %d of %d requests of another account answered within 2 s "
               "(slowest %ld ms)\n",
               kGrabbers, answered, kRequests, slowest);
  EXPECT_EQ(answered, kRequests) << outcomes;
}
#endif

}  // namespace
}  // namespace corvane::helper::testing
