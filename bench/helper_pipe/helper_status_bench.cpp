// Round trips of "status" on the helper's control pipe: 1 and 16 concurrent clients, each either
// connecting per request (as the desktop client's status polls do) or keeping one connection.
// The reference is a Unix-socket echo server in this process, asked the same way in the same run
// and answering a line of the same length; the result is the p50 and p99 of both and the ratio of
// the p99s. A client told "busy" waits 50 ms before it tries again, as the desktop client does.
// Arguments (optional, for profiling one case): a mode ("per_request" or "persistent"), then a
// client count (1 or 16); by default every case runs.
#include <algorithm>
#include <atomic>
#include <cstdio>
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
#include "control_pipe/protocol.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"

namespace {

namespace asio = boost::asio;
namespace platform = corvane::platform;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTripsPerClient = 200;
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
  for (int i = 0; i < kRoundTripsPerClient; ++i) {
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
  for (int i = 0; i < kRoundTripsPerClient; ++i) {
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
  std::sort(latencies.micros.begin(), latencies.micros.end());
  return latencies;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only_mode = argc > 1 ? argv[1] : "";
  const int only_clients = argc > 2 ? std::atoi(argv[2]) : 0;
  corvane::bench::BenchMachine machine;
  machine.start_helper();
  const auto status = machine.converse(kRequest);
  if (status.lines.size() != 1) corvane::bench::BenchMachine::fail("no status reply: " + status.error);
  const std::string reply = status.lines[0] + "\n";

  asio::io_context echo_io;
  const Local::endpoint endpoint((machine.root() / "echo.sock").string());
  Local::acceptor acceptor(echo_io, endpoint);
  asio::co_spawn(echo_io, echo_server(acceptor, reply), asio::detached);
  std::vector<std::thread> echo_threads;
  for (int i = 0; i < 2; ++i) echo_threads.emplace_back([&] { echo_io.run(); });

  std::printf("%-12s %-8s %10s %10s %10s %10s %12s %8s %6s\n", "mode", "clients", "helper_p50", "helper_p99",
              "echo_p50", "echo_p99", "p99_vs_echo", "failed", "busy");
  for (Mode mode : {Mode::per_request, Mode::persistent}) {
    for (int clients : {1, 16}) {
      if (!only_mode.empty() && only_mode != (mode == Mode::per_request ? "per_request" : "persistent"))
        continue;
      if (only_clients != 0 && only_clients != clients) continue;
      busy_answers = 0;
      Latencies helper = run_clients(clients, [mode](Latencies& out) { return helper_client(mode, out); });
      Latencies echo = run_clients(
          clients, [mode, &endpoint](Latencies& out) { return echo_client(mode, endpoint, out); });
      const double helper_p99 = percentile(helper.micros, 0.99);
      const double echo_p99 = percentile(echo.micros, 0.99);
      std::printf("%-12s %-8d %8.0fus %8.0fus %8.0fus %8.0fus %11.1fx %8d %6d\n",
                  mode == Mode::per_request ? "per_request" : "persistent", clients,
                  percentile(helper.micros, 0.5), helper_p99, percentile(echo.micros, 0.5), echo_p99,
                  echo_p99 > 0 ? helper_p99 / echo_p99 : 0.0, helper.failures + echo.failures,
                  busy_answers.load());
    }
  }
  acceptor.close();
  echo_io.stop();
  for (auto& thread : echo_threads) thread.join();
  machine.stop_helper();
  return 0;
}
