// The local model proxy next to a plain reverse proxy, both in front of the same fake model
// gateway in one run. The reference is Debian's nginx, started from a generated configuration in
// a temporary folder (no system service), forwarding to the gateway with the model token and a
// device assertion set as headers, upstream keep-alive and no response buffering; the proxy runs
// as in the client (capability check, token and assertion reads, request id, the gateway client
// on the blocking pool, the chunked relay), with a stub in place of the provisioning API.
//
// Every target is called over one keep-alive HTTP/1.1 connection from this process, rounds
// interleaved so that drift of the machine falls on all targets alike:
//   latency     small non-streamed chat completions; the p50 and p99 of the round trip and the
//               added latency (the round trip less the direct call's at the same percentile)
//   streaming   server-sent events of a streamed chat completion (a few thousand events without
//               pause between them); the median throughput of a whole answer
// The results are ratios proxy / nginx (added latency: lower is better; throughput: higher is).
//
// Run on demand:  build/default/bin/llm_proxy_bench [latency_rounds] [stream_rounds]
// nginx is /usr/sbin/nginx unless CORVANE_NGINX names another program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/async_runtime.h"
#include "base/random.h"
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

constexpr const char* kModelToken = "bench-model-token";
constexpr const char* kChatBody =
    R"({"model":"corvane-chat","messages":[{"role":"user","content":"Say hello."}]})";
constexpr const char* kStreamBody =
    R"({"model":"corvane-chat","stream":true,"messages":[{"role":"user","content":"Say hello."}]})";
constexpr int kStreamEvents = 4000;
constexpr std::size_t kStreamPieceBytes = 160;
constexpr int kWarmUp = 50;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "llm_proxy_bench: %s\n", message.c_str());
  std::exit(1);
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One keep-alive HTTP/1.1 connection to a target; reconnects when the server closed it.
class KeepAliveClient {
 public:
  KeepAliveClient(std::string name, std::uint16_t port, std::string authorization)
      : name_(std::move(name)), port_(port), authorization_(std::move(authorization)) {}

  const std::string& name() const { return name_; }

  // POSTs the body to /v1/chat/completions and reads the whole answer; its body size.
  std::size_t post(const char* body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_.is_open()) connect();
      http::request<http::string_body> request{http::verb::post, "/v1/chat/completions", 11};
      request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
      request.set(http::field::content_type, "application/json");
      if (!authorization_.empty()) request.set(http::field::authorization, authorization_);
      if (direct_) request.set("x-corvane-device-assertion", "bench-assertion");
      request.body() = body;
      request.prepare_payload();
      request.keep_alive(true);
      boost::system::error_code ec;
      http::write(socket_, request, ec);
      if (ec) {
        close();
        continue;  // a kept connection the server had closed meanwhile
      }
      http::response_parser<http::string_body> parser;
      parser.body_limit(64u * 1024 * 1024);
      http::read(socket_, buffer_, parser, ec);
      if (ec) {
        close();
        if (attempt == 0 && ec == http::error::end_of_stream) continue;
        fail(name_ + ": reading the answer failed: " + ec.message());
      }
      const auto& response = parser.get();
      if (response.result_int() != 200) {
        fail(name_ + ": status " + std::to_string(response.result_int()) + ": " + response.body());
      }
      if (!response.keep_alive()) close();
      return response.body().size();
    }
    fail(name_ + ": the request could not be sent");
  }

  void set_direct() { direct_ = true; }

 private:
  void connect() {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) fail(name_ + ": connect failed: " + ec.message());
    socket_.set_option(tcp::no_delay(true), ec);
    buffer_.clear();
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::string name_;
  std::uint16_t port_;
  std::string authorization_;
  bool direct_ = false;
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
};

// nginx in the foreground, one process, from a configuration in its own temporary folder.
class Nginx {
 public:
  Nginx(const std::filesystem::path& folder, std::uint16_t gateway_port) : folder_(folder) {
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
           "master_process off;\n"
           "worker_processes 1;\n"
           "pid "
        << dir << "/nginx.pid;\n"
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
        << "  upstream gateway { server 127.0.0.1:" << gateway_port << "; keepalive 16; }\n"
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
  std::uint16_t port_ = 0;
  std::optional<platform::ChildProcess> process_;
};

struct Measured {
  std::vector<double> latency_us;
  std::vector<double> stream_mb_per_s;
};

}  // namespace

int main(int argc, char** argv) {
  const int latency_rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int stream_rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;

  auto folder = platform::create_unique_directory(std::filesystem::temp_directory_path(), "llm-proxy-bench-");
  if (!folder) fail("cannot create a temporary folder: " + folder.error().message());
  const std::filesystem::path root = *folder;
  std::filesystem::create_directories(root / "appdata");
  std::filesystem::create_directories(root / "nginx");
  platform::set_env("APPDATA", (root / "appdata").string());
  platform::set_env("CORVANE_MACHINE_ROOT", (root / "machine").string());
  platform::set_env("CORVANE_PIPE_NAMESPACE", "llm-bench-" + corvane::random_hex(6));
  platform::set_env("CORVANE_LOG", "warn");

  auto gateway = corvane::testkit::FakeModelGateway::start();
  if (!gateway) fail("the fake gateway did not start");
  gateway->set_accepted_token(kModelToken);
  gateway->set_event_interval(0ms);
  platform::set_env(std::string(client::kLlmGatewayUrlVariable), gateway->base_url());

  int exit_code = 0;
  {
    auto primary = client::make_token_cell();
    auto model = client::make_token_cell();
    {
      auto guard = primary->lock();
      **guard = client::TokenRecord{"bench-primary-token", client::unix_now_seconds() + 3600};
    }
    {
      auto guard = model->lock();
      **guard = client::TokenRecord{kModelToken, client::unix_now_seconds() + 3600};
    }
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
    if (!status.running) fail("the proxy did not start: " + status.error.value_or(""));

    Nginx nginx(root / "nginx", gateway->server().port());

    KeepAliveClient direct("direct", gateway->server().port(), std::string("Bearer ") + kModelToken);
    direct.set_direct();
    KeepAliveClient proxy("proxy", state->bound_port.load(), "Bearer " + status.local_capability);
    KeepAliveClient reference("nginx", nginx.port(), "");
    KeepAliveClient* targets[] = {&direct, &proxy, &reference};
    Measured measured[3];

    for (int i = 0; i < kWarmUp; ++i) {
      for (auto* target : targets) (void)target->post(kChatBody);
    }
    constexpr int kBlock = 50;
    for (int done = 0; done < latency_rounds; done += kBlock) {
      for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < std::min(kBlock, latency_rounds - done); ++i) {
          const auto start = Clock::now();
          (void)targets[t]->post(kChatBody);
          measured[t].latency_us.push_back(micros_since(start));
        }
      }
    }

    gateway->set_stream_pieces(std::vector<std::string>(kStreamEvents, std::string(kStreamPieceBytes, 'x')));
    for (auto* target : targets) (void)target->post(kStreamBody);
    std::size_t stream_bytes = 0;
    for (int round = 0; round < stream_rounds; ++round) {
      for (int t = 0; t < 3; ++t) {
        const auto start = Clock::now();
        stream_bytes = targets[t]->post(kStreamBody);
        const double seconds = micros_since(start) / 1e6;
        measured[t].stream_mb_per_s.push_back(static_cast<double>(stream_bytes) / 1e6 / seconds);
      }
    }

    const double direct_p50 = percentile(measured[0].latency_us, 0.50);
    const double direct_p99 = percentile(measured[0].latency_us, 0.99);
    std::printf("latency: %d small non-streamed chat completions per target, one keep-alive connection\n",
                latency_rounds);
    std::printf("%-8s %10s %10s %12s %12s\n", "target", "p50", "p99", "added_p50", "added_p99");
    double added[3][2] = {};
    for (int t = 0; t < 3; ++t) {
      const double p50 = percentile(measured[t].latency_us, 0.50);
      const double p99 = percentile(measured[t].latency_us, 0.99);
      added[t][0] = std::max(p50 - direct_p50, 0.0);
      added[t][1] = std::max(p99 - direct_p99, 0.0);
      std::printf("%-8s %8.0fus %8.0fus %10.0fus %10.0fus\n", targets[t]->name().c_str(), p50, p99,
                  added[t][0], added[t][1]);
    }
    std::printf("\nstreaming: %d answers per target of %d events (%zu bytes of server-sent events each)\n",
                stream_rounds, kStreamEvents + 3, stream_bytes);
    std::printf("%-8s %14s\n", "target", "median MB/s");
    double throughput[3] = {};
    for (int t = 0; t < 3; ++t) {
      throughput[t] = percentile(measured[t].stream_mb_per_s, 0.50);
      std::printf("%-8s %14.1f\n", targets[t]->name().c_str(), throughput[t]);
    }
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\nproxy / nginx: added latency p50 %.2fx, p99 %.2fx; streaming throughput %.2fx\n",
                ratio(added[1][0], added[2][0]), ratio(added[1][1], added[2][1]),
                ratio(throughput[1], throughput[2]));

    client::stop_llm_proxy_listener(*state);
  }
  gateway->server().stop();
  (void)platform::remove_tree(root);
  return exit_code;
}
