// Round trips of "status" on the helper's control pipe: 1 and 16 concurrent clients, each either
// connecting per request (as the desktop client's status polls do) or keeping one connection.
// The reference is a Unix-socket echo server in this process (Asio on epoll, two threads), asked
// the same way and answering a line of the same length. Every round runs each case against the
// helper and against the echo server in alternating blocks (which goes first alternates too), so
// that drift of the machine falls on both alike; a round's result is the ratio of the two p99s. The report
// gives the medians of the rounds' percentiles, the ratio as min/median/max over the rounds, the rounds
// within 5x, and the helper's CPU time per request. A client told "busy" waits 50 ms before it
// tries again, as the desktop client does.
// Arguments (all optional): the number of rounds (10), then a mode ("per_request" or
// "persistent") and a client count (1 or 16) to run one case alone, for profiling.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bench_machine.h"
#include "bench_support/rounds.h"
#include "control_pipe/protocol.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"

namespace {

namespace asio = boost::asio;
namespace platform = corvane::platform;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

// A round: every client asks this many times of each target, in blocks that alternate between
// the helper and the echo server.
constexpr int kRoundTripsPerClient = 200;
constexpr int kBlocksPerRound = 8;
constexpr int kRoundTripsPerBlock = kRoundTripsPerClient / kBlocksPerRound;
constexpr std::chrono::milliseconds kBusyWait{50};
const std::string kRequest = "{\"cmd\":\"status\"}\n";
std::atomic<int> busy_answers{0};

enum class Mode { per_request, persistent };

struct Latencies {
  Latencies() = default;
  Latencies(Latencies&& other) noexcept : micros(std::move(other.micros)), failures(other.failures) {}
  std::mutex mutex;
  std::vector<double> micros;
  int failures = 0;
  void add(const std::vector<double>& more, int failed) {
    std::lock_guard lock(mutex);
    micros.insert(micros.end(), more.begin(), more.end());
    failures += failed;
  }
};

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---- the helper ---------------------------------------------------------------------------------

asio::awaitable<corvane::Result<platform::PipeStream>> open_helper() {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto stream = platform::open_pipe(executor, corvane::helper::kControlPipeName);
    if (stream || !stream.error().is_os(platform::os_error::kPipeBusy) || Clock::now() >= deadline)
      co_return stream;
    busy_answers.fetch_add(1);
    asio::steady_timer pause(executor, kBusyWait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// One request and its reply line on `stream`; false when the connection is gone.
asio::awaitable<bool> helper_round_trip(platform::PipeStream& stream, std::string& pending) {
  if (!co_await stream.write_all(kRequest, std::chrono::milliseconds(5000))) co_return false;
  std::array<char, 8192> chunk{};
  for (;;) {
    if (auto feed = pending.find('\n'); feed != std::string::npos) {
      pending.erase(0, feed + 1);
      co_return true;
    }
    auto n = co_await stream.read_some(chunk, std::chrono::milliseconds(5000));
    if (!n || *n == 0) co_return false;
    pending.append(chunk.data(), *n);
  }
}

asio::awaitable<void> helper_client(Mode mode, Latencies& out) {
  std::vector<double> micros;
  int failures = 0;
  std::optional<platform::PipeStream> kept;
  std::string pending;
  for (int i = 0; i < kRoundTripsPerBlock; ++i) {
    const auto start = Clock::now();
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      if (!kept) {
        auto opened = co_await open_helper();
        if (!opened) break;
        kept.emplace(std::move(*opened));
        pending.clear();
      }
      ok = co_await helper_round_trip(*kept, pending);
      // A persistent connection ends at the session's request budget: open the next one.
      if (!ok || mode == Mode::per_request) kept.reset();
    }
    if (ok)
      micros.push_back(micros_since(start));
    else
      ++failures;
  }
  out.add(micros, failures);
}

// ---- the reference: a Unix-socket echo server ---------------------------------------------------

asio::awaitable<void> echo_session(Local::socket socket, std::string reply) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    buffer.erase(0, n);
    auto [wec, written] =
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<void> echo_server(Local::acceptor& acceptor, std::string reply) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(socket), reply), asio::detached);
  }
}

asio::awaitable<void> echo_client(Mode mode, const Local::endpoint& endpoint, Latencies& out) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<double> micros;
  int failures = 0;
  std::optional<Local::socket> kept;
  std::string buffer;
  for (int i = 0; i < kRoundTripsPerBlock; ++i) {
    const auto start = Clock::now();
    if (!kept) {
      kept.emplace(executor);
      auto [ec] = co_await kept->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        kept.reset();
        ++failures;
        continue;
      }
      buffer.clear();
    }
    auto [wec, written] =
        co_await asio::async_write(*kept, asio::buffer(kRequest), asio::as_tuple(asio::use_awaitable));
    auto [rec, n] = co_await asio::async_read_until(*kept, asio::dynamic_buffer(buffer), '\n',
                                                    asio::as_tuple(asio::use_awaitable));
    if (wec || rec) {
      kept.reset();
      ++failures;
      continue;
    }
    buffer.erase(0, n);
    micros.push_back(micros_since(start));
    if (mode == Mode::per_request) kept.reset();
  }
  out.add(micros, failures);
}

// ---- the run ------------------------------------------------------------------------------------

template <typename MakeClient>
Latencies run_clients(int clients, MakeClient make_client) {
  Latencies latencies;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      asio::io_context io;
      asio::co_spawn(io, make_client(latencies), asio::detached);
      io.run();
    });
  }
  for (auto& thread : threads) thread.join();
  return latencies;
}

// CPU time the helper's threads have used so far, in microseconds (the first field of each
// thread's schedstat).
double helper_cpu_micros(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  auto entries = platform::list_directory(tasks);
  if (!entries) return 0;
  double total = 0;
  for (const auto& entry : *entries) {
    auto text = platform::read_file_bounded(tasks / entry.name / "schedstat", 4096);
    if (text) total += std::strtod(text->c_str(), nullptr) / 1000.0;
  }
  return total;
}

struct Case {
  Mode mode;
  int clients;
  std::vector<double> helper_p50, helper_p99, echo_p50, echo_p99, ratio, cpu_per_request;
  int failed = 0;
  int busy = 0;
  const char* mode_name() const { return mode == Mode::per_request ? "per_request" : "persistent"; }
};

constexpr double kTargetRatio = 5.0;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only_mode = argc > 2 ? argv[2] : "";
  const int only_clients = argc > 3 ? std::atoi(argv[3]) : 0;
  corvane::bench::BenchMachine machine;
  auto& helper_process = machine.start_helper();
  const auto status = machine.converse(kRequest);
  if (status.lines.size() != 1) corvane::bench::BenchMachine::fail("no status reply: " + status.error);
  const std::string reply = status.lines[0] + "\n";

  asio::io_context echo_io;
  const Local::endpoint endpoint((machine.root() / "echo.sock").string());
  Local::acceptor acceptor(echo_io, endpoint);
  asio::co_spawn(echo_io, echo_server(acceptor, reply), asio::detached);
  std::vector<std::thread> echo_threads;
  for (int i = 0; i < 2; ++i) echo_threads.emplace_back([&] { echo_io.run(); });

  std::vector<Case> cases;
  for (Mode mode : {Mode::per_request, Mode::persistent}) {
    for (int clients : {1, 16}) {
      Case c{mode, clients, {}, {}, {}, {}, {}, {}};
      if (!only_mode.empty() && only_mode != c.mode_name()) continue;
      if (only_clients != 0 && only_clients != clients) continue;
      cases.push_back(std::move(c));
    }
  }

  corvane::bench::print_load("at start");
  for (int round = 0; round < rounds; ++round) {
    for (Case& c : cases) {
      const Mode mode = c.mode;
      Latencies helper, echo;
      double helper_cpu = 0;
      const auto helper_block = [&] {
        busy_answers = 0;
        const double cpu_before = helper_cpu_micros(helper_process.pid());
        Latencies block = run_clients(c.clients, [mode](Latencies& out) { return helper_client(mode, out); });
        helper_cpu += helper_cpu_micros(helper_process.pid()) - cpu_before;
        helper.add(block.micros, block.failures);
        c.busy += busy_answers.load();
      };
      const auto echo_block = [&] {
        Latencies block = run_clients(
            c.clients, [mode, &endpoint](Latencies& out) { return echo_client(mode, endpoint, out); });
        echo.add(block.micros, block.failures);
      };
      for (int b = 0; b < kBlocksPerRound; ++b) {
        if ((round + b) % 2 == 0) {
          helper_block();
          echo_block();
        } else {
          echo_block();
          helper_block();
        }
      }
      c.helper_p50.push_back(corvane::bench::percentile(helper.micros, 0.50));
      c.helper_p99.push_back(corvane::bench::percentile(helper.micros, 0.99));
      c.cpu_per_request.push_back(
          helper.micros.empty() ? 0 : helper_cpu / static_cast<double>(helper.micros.size()));
      c.echo_p50.push_back(corvane::bench::percentile(echo.micros, 0.50));
      c.echo_p99.push_back(corvane::bench::percentile(echo.micros, 0.99));
      c.failed += helper.failures + echo.failures;
      c.ratio.push_back(c.echo_p99.back() > 0 ? c.helper_p99.back() / c.echo_p99.back() : 0.0);
    }
  }
  corvane::bench::print_load("at end");

  std::printf("%d rounds of %d requests per client; percentiles are medians over the rounds\n", rounds,
              kRoundTripsPerClient);
  std::printf("%-12s %-8s %10s %10s %10s %10s %18s %8s %10s %7s %5s\n", "mode", "clients", "helper_p50",
              "helper_p99", "echo_p50", "echo_p99", "p99_ratio min/med/max", "<=5x", "cpu/req", "failed",
              "busy");
  for (const Case& c : cases) {
    const auto within =
        std::count_if(c.ratio.begin(), c.ratio.end(), [](double r) { return r <= kTargetRatio; });
    const std::string rounds_within = std::to_string(within) + "/" + std::to_string(c.ratio.size());
    std::printf("%-12s %-8d %8.0fus %8.0fus %8.0fus %8.0fus %21s %8s %8.1fus %7d %5d\n", c.mode_name(),
                c.clients, corvane::bench::percentile(c.helper_p50, 0.5),
                corvane::bench::percentile(c.helper_p99, 0.5), corvane::bench::percentile(c.echo_p50, 0.5),
                corvane::bench::percentile(c.echo_p99, 0.5),
                corvane::bench::spread_text(corvane::bench::spread_of(c.ratio), 1).c_str(),
                rounds_within.c_str(), corvane::bench::percentile(c.cpu_per_request, 0.5), c.failed, c.busy);
  }
  for (const Case& c : cases) {
    std::printf("p99 ratio by round, %s %d:", c.mode_name(), c.clients);
    for (double r : c.ratio) std::printf(" %.1f", r);
    std::printf("\n");
  }
  acceptor.close();
  echo_io.stop();
  for (auto& thread : echo_threads) thread.join();
  machine.stop_helper();
  return 0;
}
