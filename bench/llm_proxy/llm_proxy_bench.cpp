// The local model proxy next to a plain reverse proxy, both in front of the same fake model
// gateway in one run. The reference is Debian's nginx, started from a generated configuration in
// a temporary folder (no system service), forwarding to the gateway with the model token and a
// device assertion set as headers, upstream keep-alive and no response buffering; it runs twice:
// as one process with one worker, and as a master with two worker processes. The proxy runs in a child
// process (this program with --proxy-host) as it runs in the client: capability check, token and assertion
// reads, request id, the gateway transfer and the chunked relay, with a stub in place of the provisioning
// API.
//
// Each round measures every case for every target (the gateway called directly, the proxy, the
// two nginx), interleaved, so that drift of the machine falls on all targets alike:
//   latency      small non-streamed chat completions over one keep-alive connection, in blocks
//                of 50 per target; the latency a proxy adds is its p50 less the direct call's
//   first event  streamed chat completions over one keep-alive connection; the p50 of the time
//                from sending the request to the arrival of the first event
//   32 clients   32 keep-alive connections sending small completions back to back; requests/s
//                and the CPU time the serving processes spent per request (the schedstat of their
//                threads, an nginx master's workers included)
//   streaming    streamed answers of 4,003 server-sent events without pause between them; the
//                median throughput
// Per round the ratios proxy / nginx are taken, against each nginx, and printed with the machine's
// load average when the round began; the summary prints min / median / max of each ratio over the
// rounds, how many rounds met the target, and the load at the start and the end of the run.
//
// Run on demand:  build/default/bin/llm_proxy_bench [rounds]
// nginx is /usr/sbin/nginx unless CORVANE_NGINX names another program.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/async_runtime.h"
#include "base/random.h"
#include "bench_support/rounds.h"
#include "llm_proxy/llm_proxy_service.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "testkit/fake_model_gateway.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace client = corvane::client;
namespace platform = corvane::platform;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvane::bench::percentile;

constexpr const char* kModelToken = "bench-model-token";
constexpr const char* kChatBody =
    R"({"model":"corvane-chat","messages":[{"role":"user","content":"Say hello."}]})";
constexpr const char* kStreamBody =
    R"({"model":"corvane-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]})";
constexpr int kLatencyPerRound = 400;
constexpr int kLatencyBlock = 50;
constexpr int kFirstEventPerRound = 60;
constexpr int kLoadClients = 32;
constexpr auto kLoadWindow = 1000ms;
constexpr int kStreamsPerRound = 3;
constexpr int kLongStreamEvents = 4000;
constexpr std::size_t kStreamPieceBytes = 160;
constexpr int kWarmUp = 50;
// Where the stand-ins of named kernel objects keep one folder per namespace.
constexpr const char* kObjectNamespaces = "/dev/shm/corvane-objects";

// Ends the run: main reports it after the children (nginx, the proxy host) have been stopped and
// the temporary folder removed.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& message) {
  throw BenchFailure(message);
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// CPU time the threads of `pid` have used so far, in nanoseconds (first field of each thread's
// schedstat).
std::uint64_t cpu_ns(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "schedstat");
    std::uint64_t run_ns = 0;
    if (in >> run_ns) total += run_ns;  // a thread that has just ended has no file
  }
  return total;
}

// The CPU time of `pid` and of its children (an nginx master's workers), in nanoseconds.
std::uint64_t tree_cpu_ns(int pid) {
  std::uint64_t total = cpu_ns(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  while (children >> child) total += cpu_ns(child);
  return total;
}

http::request<http::string_body> chat_request(std::uint16_t port, const std::string& authorization,
                                              bool direct, const char* body) {
  http::request<http::string_body> request{http::verb::post, "/v1/chat/completions", 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  if (!authorization.empty()) request.set(http::field::authorization, authorization);
  if (direct) request.set("x-corvane-device-assertion", "bench-assertion");
  request.body() = body;
  request.prepare_payload();
  request.keep_alive(true);
  return request;
}

struct Target {
  std::string name;
  std::uint16_t port = 0;
  std::string authorization;
  bool direct = false;
  int pid = 0;  // the serving process (none for the gateway, which runs in this process)
};

// One keep-alive HTTP/1.1 connection to a target; reconnects when the server closed it.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(const Target& target) : target_(target) {}

  // POSTs the body to /v1/chat/completions and reads the whole answer. `first_piece` is called
  // once when the first bytes of the answer's body have arrived. The body size.
  std::size_t post(const char* body, const std::function<void()>& first_piece = {}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_.is_open()) connect();
      auto request = chat_request(target_.port, target_.authorization, target_.direct, body);
      boost::system::error_code ec;
      http::write(socket_, request, ec);
      if (ec) {
        close();
        continue;  // a kept connection the server had closed meanwhile
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(64u * 1024 * 1024);
      http::read_header(socket_, buffer_, parser, ec);
      if (!ec && first_piece) {
        while (!ec && !parser.is_done() && parser.get().body().empty())
          http::read_some(socket_, buffer_, parser, ec);
        if (!ec) first_piece();
      }
      if (!ec && !parser.is_done()) http::read(socket_, buffer_, parser, ec);
      if (ec) {
        close();
        if (attempt == 0 && ec == http::error::end_of_stream) continue;
        fail(target_.name + ": reading the answer failed: " + ec.message());
      }
      const auto& response = parser.get();
      if (response.result_int() != 200) {
        fail(target_.name + ": status " + std::to_string(response.result_int()) + ": " + response.body());
      }
      if (!response.keep_alive()) close();
      return response.body().size();
    }
    fail(target_.name + ": the request could not be sent");
  }

 private:
  void connect() {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_.port), ec);
    if (ec) fail(target_.name + ": connect failed: " + ec.message());
    socket_.set_option(tcp::no_delay(true), ec);
    buffer_.clear();
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  const Target& target_;
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

// kLoadClients connections, each sending small completions back to back until the window ends.
// A connection the server announces it closes ("Connection: close", as nginx does after its
// keepalive_requests) is replaced by a new one.
struct LoadResult {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;  // 0 when the target has no process of its own
};

asio::awaitable<void> load_client(const Target& target, Clock::time_point until,
                                  std::atomic<std::uint64_t>& done, std::atomic<bool>& failed) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), target.port);
  tcp::socket socket(executor);
  beast::flat_buffer buffer;
  auto request = chat_request(target.port, target.authorization, target.direct, kChatBody);
  while (Clock::now() < until) {
    if (!socket.is_open()) {
      co_await socket.async_connect(endpoint, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      buffer.clear();
    }
    co_await http::async_write(socket, request, asio::use_awaitable);
    http::response<http::string_body> response;
    co_await http::async_read(socket, buffer, response, asio::use_awaitable);
    if (response.result_int() != 200) {
      std::fprintf(stderr, "%s: status %d: %s\n", target.name.c_str(), response.result_int(),
                   response.body().c_str());
      failed = true;
      co_return;
    }
    done.fetch_add(1, std::memory_order_relaxed);
    if (!response.keep_alive()) socket.close();
  }
}

LoadResult run_load(const Target& target) {
  asio::io_context io;
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> failed{false};
  const auto started = Clock::now();
  const auto until = started + kLoadWindow;
  const std::uint64_t cpu_before = target.pid != 0 ? tree_cpu_ns(target.pid) : 0;
  for (int i = 0; i < kLoadClients; ++i) {
    asio::co_spawn(io, load_client(target, until, done, failed),
                   [&failed, &target](std::exception_ptr error) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         std::fprintf(stderr, "%s: %s\n", target.name.c_str(), e.what());
                       }
                       failed = true;
                     }
                   });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed) fail(target.name + ": a load client failed");
  LoadResult result;
  result.requests_per_second = static_cast<double>(done.load()) / seconds;
  if (target.pid != 0 && done.load() > 0) {
    result.cpu_us_per_request =
        static_cast<double>(tree_cpu_ns(target.pid) - cpu_before) / 1000.0 / static_cast<double>(done.load());
  }
  return result;
}

// nginx in the foreground from a configuration in its own temporary folder: one process that is
// its only worker, or a master with `workers` worker processes (its process group ends with it).
class Nginx {
 public:
  Nginx(const std::filesystem::path& folder, std::uint16_t gateway_port, int workers)
      : folder_(folder), workers_(workers) {
    std::filesystem::create_directories(folder_);
    const char* chosen = std::getenv("CORVANE_NGINX");
    const std::filesystem::path program = chosen != nullptr ? chosen : "/usr/sbin/nginx";
    if (!std::filesystem::exists(program)) fail(program.string() + " is missing: run scripts/bootstrap");
    // nginx cannot listen on port 0: take a free port, release it and start; another program may
    // take it in between, which shows as an early exit, so a few ports are tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_config(gateway_port);
      platform::ProcessOptions options;
      options.program = program;
      options.args = {"-p", folder_.string(),
                      "-c", (folder_ / "nginx.conf").string(),
                      "-e", (folder_ / "error.log").string()};
      options.stdout_mode = options.stderr_mode = platform::StdioMode::null;
      auto child = platform::spawn_process(options);
      if (!child) fail("cannot start nginx: " + child.error().message());
      process_.emplace(std::move(*child));
      if (wait_until_listening()) return;
      (void)process_->kill();
      (void)process_->wait();
      process_.reset();
    }
    fail("nginx did not start; its log: " + read_log());
  }
  ~Nginx() {
    if (process_ && process_->running()) {
      (void)process_->kill();
      (void)process_->wait();
    }
  }

  std::uint16_t port() const { return port_; }
  int pid() const { return process_->pid(); }

 private:
  static std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
  }

  void write_config(std::uint16_t gateway_port) {
    const std::string dir = folder_.string();
    std::ofstream out(folder_ / "nginx.conf", std::ios::trunc);
    out << "daemon off;\n"
        << (workers_ > 1 ? "master_process on;\n" : "master_process off;\n") << "worker_processes "
        << workers_ << ";\n"
        << "pid " << dir << "/nginx.pid;\n"
        << "error_log " << dir << "/error.log warn;\n"
        << "events { worker_connections 1024; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path "
        << dir << "/body;\n"
        << "  proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fastcgi;\n"
        << "  uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n"
        << "  upstream gateway { server 127.0.0.1:" << gateway_port << "; keepalive 32; }\n"
        << "  server {\n"
           "    listen 127.0.0.1:"
        << port_ << ";\n"
        << "    client_max_body_size 64m;\n"
           "    location / {\n"
           "      proxy_pass http://gateway;\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Connection \"\";\n"
           "      proxy_set_header Authorization \"Bearer "
        << kModelToken << "\";\n"
        << "      proxy_set_header x-corvane-device-assertion \"bench-assertion\";\n"
           "      proxy_buffering off;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  bool wait_until_listening() {
    for (int i = 0; i < 200; ++i) {
      if (!process_->running()) return false;
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return true;
      std::this_thread::sleep_for(10ms);
      auto status = process_->wait_for(0ms);
      if (status && *status) return false;
    }
    return false;
  }

  std::string read_log() const {
    std::ifstream in(folder_ / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path folder_;
  int workers_ = 1;
  std::uint16_t port_ = 0;
  std::optional<platform::ChildProcess> process_;
};

// The proxy as the client runs it, in this process: prints "<port> <capability>" and serves until
// its standard input closes.
int run_proxy_host() {
  auto primary = client::make_token_cell();
  auto model = client::make_token_cell();
  **primary->lock() = client::TokenRecord{"bench-primary-token", client::unix_now_seconds() + 3600};
  **model->lock() = client::TokenRecord{kModelToken, client::unix_now_seconds() + 3600};
  client::LlmProxyConfig config;
  config.port = 0;
  auto state = client::init_llm_proxy_state(
      primary, model, client::make_settings_cell(client::AppSettings{"http://provision.test", "corp"}),
      config);
  state->fetch_device_assertion = [](std::string, std::uint64_t)
      -> asio::awaitable<std::variant<client::DeviceAssertionAnswer, client::LlmProxyError>> {
    co_return client::DeviceAssertionAnswer{"bench-assertion", client::unix_now_seconds() + 3600};
  };
  client::start_llm_proxy_once(state);
  for (int i = 0; i < 1000 && !client::llm_proxy_status(*state).running; ++i)
    std::this_thread::sleep_for(10ms);
  const auto status = client::llm_proxy_status(*state);
  if (!status.running) {
    std::fprintf(stderr, "the proxy did not start: %s\n", status.error.value_or("").c_str());
    return 1;
  }
  std::cout << state->bound_port.load() << " " << status.local_capability << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  client::stop_llm_proxy_listener(*state);
  return 0;
}

// The proxy host child and what it printed.
struct ProxyHost {
  platform::ChildProcess process;
  std::uint16_t port = 0;
  std::string capability;
};

ProxyHost start_proxy_host() {
  auto self = platform::current_executable_path();
  if (!self) fail("cannot locate this program: " + self.error().message());
  platform::ProcessOptions options;
  options.program = *self;
  options.args = {"--proxy-host"};
  options.stdin_mode = platform::StdioMode::pipe;
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::inherit;
  auto child = platform::spawn_process(options);
  if (!child) fail("cannot start the proxy host: " + child.error().message());
  ProxyHost host{std::move(*child), 0, {}};
  std::string line;
  const auto deadline = Clock::now() + 15s;
  while (line.find('\n') == std::string::npos) {
    auto ready = host.process.stdout_pipe().wait_readable(100ms);
    if (Clock::now() > deadline || !ready) fail("the proxy host did not report its port");
    if (!*ready) continue;
    char buffer[256];
    auto n = host.process.stdout_pipe().read(buffer);
    if (!n || *n == 0) fail("the proxy host ended before it reported its port");
    line.append(buffer, *n);
  }
  std::istringstream fields(line);
  int port = 0;
  fields >> port >> host.capability;
  if (port <= 0 || host.capability.empty()) fail("the proxy host printed: " + line);
  host.port = static_cast<std::uint16_t>(port);
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--proxy-host") == 0) return run_proxy_host();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  auto folder = platform::create_unique_directory(std::filesystem::temp_directory_path(), "llm-proxy-bench-");
  if (!folder) {
    std::fprintf(stderr, "llm_proxy_bench: cannot create a temporary folder: %s\n",
                 folder.error().message().c_str());
    return 1;
  }
  const std::filesystem::path root = *folder;
  std::filesystem::create_directories(root / "appdata");
  platform::set_env("APPDATA", (root / "appdata").string());
  platform::set_env("CORVANE_MACHINE_ROOT", (root / "machine").string());
  // The named lock of the local capability lives in this namespace's folder, removed at the end.
  const std::string object_namespace = "llm-bench-" + corvane::random_hex(6);
  platform::set_env("CORVANE_PIPE_NAMESPACE", object_namespace);
  const std::filesystem::path namespace_folder = std::filesystem::path(kObjectNamespaces) / object_namespace;
  platform::set_env("CORVANE_LOG", "warn");

  auto gateway = corvane::testkit::FakeModelGateway::start();
  if (!gateway) {
    std::fprintf(stderr, "llm_proxy_bench: the fake gateway did not start\n");
    (void)platform::remove_tree(root);
    (void)platform::remove_tree(namespace_folder);
    return 1;
  }
  gateway->set_accepted_token(kModelToken);
  gateway->set_event_interval(0ms);
  platform::set_env(std::string(client::kLlmGatewayUrlVariable), gateway->base_url());
  const std::vector<std::string> short_stream = {"Hello", ", ", "world", "!"};
  const std::vector<std::string> long_stream(kLongStreamEvents, std::string(kStreamPieceBytes, 'x'));

  corvane::bench::print_load("at start");
  int exit_code = 0;
  try {
    ProxyHost host = start_proxy_host();
    Nginx nginx(root / "nginx-1", gateway->server().port(), 1);
    Nginx nginx2(root / "nginx-2", gateway->server().port(), 2);
    constexpr int kTargets = 4;
    constexpr int kProxy = 1;
    constexpr int kReferences[2] = {2, 3};  // nginx with one worker, with two
    const Target targets[kTargets] = {
        {"direct", gateway->server().port(), std::string("Bearer ") + kModelToken, true, 0},
        {"proxy", host.port, "Bearer " + host.capability, false, host.process.pid()},
        {"nginx-1", nginx.port(), "", false, nginx.pid()},
        {"nginx-2", nginx2.port(), "", false, nginx2.pid()},
    };
    KeepAliveClient clients[kTargets] = {KeepAliveClient(targets[0]), KeepAliveClient(targets[1]),
                                         KeepAliveClient(targets[2]), KeepAliveClient(targets[3])};
    for (int i = 0; i < kWarmUp; ++i) {
      for (auto& one : clients) (void)one.post(kChatBody);
    }
    // Per round and target.
    struct Round {
      std::string load;  // the load average when the round began
      double latency_p50[kTargets] = {};
      double first_event_p50[kTargets] = {};
      double requests_per_second[kTargets] = {};
      double cpu_us_per_request[kTargets] = {};
      double stream_mb_per_s[kTargets] = {};
    };
    // The ratios of one round against one reference.
    struct Ratios {
      double added = 0;
      double first = 0;
      double rps = 0;
      double cpu = 0;
      double streaming = 0;
    };
    auto ratios_of = [&](const Round& r, int reference) {
      const double proxy_added = std::max(r.latency_p50[kProxy] - r.latency_p50[0], 0.0);
      const double reference_added = std::max(r.latency_p50[reference] - r.latency_p50[0], 1.0);
      return Ratios{proxy_added / reference_added, r.first_event_p50[kProxy] / r.first_event_p50[reference],
                    r.requests_per_second[kProxy] / r.requests_per_second[reference],
                    r.cpu_us_per_request[kProxy] / r.cpu_us_per_request[reference],
                    r.stream_mb_per_s[kProxy] / r.stream_mb_per_s[reference]};
    };
    std::vector<Round> measured;
    std::size_t stream_bytes = 0;
    for (int round = 0; round < rounds; ++round) {
      Round r;
      r.load = corvane::bench::load_average();
      std::vector<double> latency[kTargets], first_event[kTargets], throughput[kTargets];
      // Which target goes first changes from round to round.
      int order[kTargets] = {0, 1, 2, 3};
      std::rotate(order, order + round % kTargets, order + kTargets);

      gateway->set_stream_pieces(short_stream);
      for (int done = 0; done < kLatencyPerRound; done += kLatencyBlock) {
        for (int t : order) {
          for (int i = 0; i < kLatencyBlock; ++i) {
            const auto start = Clock::now();
            (void)clients[t].post(kChatBody);
            latency[t].push_back(micros_since(start));
          }
        }
      }
      for (int i = 0; i < kFirstEventPerRound; ++i) {
        for (int t : order) {
          const auto start = Clock::now();
          double first = 0;
          (void)clients[t].post(kStreamBody, [&] { first = micros_since(start); });
          first_event[t].push_back(first);
        }
      }
      for (int t : order) {
        const LoadResult load = run_load(targets[t]);
        r.requests_per_second[t] = load.requests_per_second;
        r.cpu_us_per_request[t] = load.cpu_us_per_request;
      }
      gateway->set_stream_pieces(long_stream);
      for (int i = 0; i < kStreamsPerRound; ++i) {
        for (int t : order) {
          const auto start = Clock::now();
          stream_bytes = clients[t].post(kStreamBody);
          throughput[t].push_back(static_cast<double>(stream_bytes) / micros_since(start));
        }
      }
      for (int t = 0; t < kTargets; ++t) {
        r.latency_p50[t] = percentile(latency[t], 0.5);
        r.first_event_p50[t] = percentile(first_event[t], 0.5);
        r.stream_mb_per_s[t] = percentile(throughput[t], 0.5);
      }
      const Ratios one = ratios_of(r, kReferences[0]);
      const Ratios two = ratios_of(r, kReferences[1]);
      std::fprintf(stderr,
                   "round %d of %d (load %s): added latency %.2fx / %.2fx, first event %.2fx / %.2fx "
                   "(against nginx-1 / nginx-2)\n",
                   round + 1, rounds, r.load.c_str(), one.added, two.added, one.first, two.first);
      measured.push_back(std::move(r));
    }
    host.process.stdin_pipe().close();
    (void)host.process.wait_for(5s);

    corvane::bench::print_load("at end");
    std::printf("llm_proxy_bench: %d rounds\n", rounds);
    std::printf(
        "per round: %d small completions per target (one connection), %d streamed ones to the first\n"
        "event, %d clients for %lld ms, %d streamed answers of %zu bytes\n\n",
        kLatencyPerRound, kFirstEventPerRound, kLoadClients, static_cast<long long>(kLoadWindow.count()),
        kStreamsPerRound, stream_bytes);

    // Medians over the rounds of each target's figures.
    auto median_of = [&](auto field, int t) {
      std::vector<double> values;
      for (const auto& r : measured) values.push_back((r.*field)[t]);
      return percentile(values, 0.5);
    };
    std::printf("%-8s %12s %12s %14s %12s %14s\n", "target", "p50 round", "first event", "32 clients",
                "CPU/req", "streaming");
    for (int t = 0; t < kTargets; ++t) {
      std::printf("%-8s %10.0fus %10.0fus %12.0f/s %10.1fus %11.1fMB/s\n", targets[t].name.c_str(),
                  median_of(&Round::latency_p50, t), median_of(&Round::first_event_p50, t),
                  median_of(&Round::requests_per_second, t), median_of(&Round::cpu_us_per_request, t),
                  median_of(&Round::stream_mb_per_s, t));
    }

    std::printf(
        "\nround  load (1/5/15 min)      added latency      first event   (proxy / nginx-1, nginx-2)\n");
    for (std::size_t i = 0; i < measured.size(); ++i) {
      const Ratios one = ratios_of(measured[i], kReferences[0]);
      const Ratios two = ratios_of(measured[i], kReferences[1]);
      std::printf("%5zu  %-20s %6.2fx %6.2fx    %6.2fx %6.2fx\n", i + 1, measured[i].load.c_str(), one.added,
                  two.added, one.first, two.first);
    }

    // A target is a bound on the ratio (at most, or at least) that a round meets or not.
    struct Line {
      const char* name;
      double Ratios::*field;
      double bound;  // 0: no target
      bool at_most;
    };
    const Line lines[] = {
        {"added latency p50", &Ratios::added, 1.2, true},
        {"first streamed event p50", &Ratios::first, 1.1, true},
        {"requests/s, 32 clients", &Ratios::rps, 0.8, false},
        {"CPU per request, 32 clients", &Ratios::cpu, 3.0, true},
        {"streaming throughput", &Ratios::streaming, 0, false},
    };
    for (int reference : kReferences) {
      std::printf("\nproxy / %s over %d rounds (min / median / max)        target, rounds that met it\n",
                  targets[reference].name.c_str(), rounds);
      for (const auto& line : lines) {
        std::vector<double> values;
        int met = 0;
        for (const auto& r : measured) {
          const double value = ratios_of(r, reference).*line.field;
          values.push_back(value);
          if (line.at_most ? value <= line.bound : value >= line.bound) ++met;
        }
        const corvane::bench::Spread s = corvane::bench::spread_of(values);
        std::printf("%-30s %6.2fx / %6.2fx / %6.2fx     ", line.name, s.min, s.median, s.max);
        if (line.bound == 0) {
          std::printf("(higher is better)\n");
        } else {
          std::printf("%s %.1fx, %d of %d\n", line.at_most ? "<=" : ">=", line.bound, met, rounds);
        }
      }
    }
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "llm_proxy_bench: %s\n", failure.what());
    exit_code = 1;
  }
  gateway->server().stop();
  (void)platform::remove_tree(root);
  (void)platform::remove_tree(namespace_folder);
  return exit_code;
}
