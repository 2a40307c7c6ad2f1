#include "shell/single_instance.h"

#include <atomic>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/machine.h"
#include "platform/named_pipe.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxHandoverBytes = 1024 * 1024;
constexpr std::string_view kAck = "ok\n";

// Reads one line (without its end), at most kMaxHandoverBytes, within `timeout` overall.
asio::awaitable<Result<std::string>> read_line(platform::PipeStream& stream,
                                               std::chrono::milliseconds timeout) {
  std::string line;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return Error("timed out waiting for the command line");
    auto got = co_await stream.read_some(std::span<char>(buffer, sizeof buffer), left);
    if (!got) co_return std::move(got).error();
    if (*got == 0) co_return Error("the other process closed the pipe early");
    line.append(buffer, *got);
    if (auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      co_return line;
    }
    if (line.size() > kMaxHandoverBytes) co_return Error("command line too long");
  }
}

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(asio::any_io_executor executor, SecondLaunchCallback callback,
                       SingleInstanceTiming timing, SingleInstanceRole role)
      : executor_(std::move(executor)), callback_(std::move(callback)), timing_(timing), role_(role) {}

  ~SingleInstancePlugin() override { stop(); }

  std::string_view name() const override { return "single-instance"; }

  Status initialize(App& app) override {
    app_ = &app;
    pipe_name_ = single_instance_pipe_name(app.context().identifier);
    if (role_ == SingleInstanceRole::hand_over_only) {
      // Nobody to hand over to: this process goes on to end by other means.
      if (hand_over(app)) app.exit(0);
      return {};
    }
    platform::PipeInstanceOptions options;
    options.first_instance = true;
    auto instance = platform::PipeServerInstance::create(executor_, pipe_name_, options);
    if (instance) {
      state_ = std::make_shared<ListenerState>();
      asio::co_spawn(executor_, listen(std::move(*instance), state_), asio::detached);
      return {};
    }
    // Another process serves the name: hand the command line over and end.
    if (hand_over(app)) {
      app.exit(0);
      return {};
    }
    // Nobody took it (the other process is ending): go on as the first instance if possible.
    auto retry = platform::PipeServerInstance::create(executor_, pipe_name_, options);
    if (retry) {
      state_ = std::make_shared<ListenerState>();
      asio::co_spawn(executor_, listen(std::move(*retry), state_), asio::detached);
    }
    return {};
  }

  void on_exit(App&) override { stop(); }

 private:
  struct ListenerState {
    std::atomic<bool> stopped{false};
  };

  void stop() {
    if (state_) state_->stopped = true;
    // The listener holds the pipe instance; it sees `stopped` when its next client arrives. The
    // process ends right after the loop, which closes the pipe.
  }

  bool hand_over(App& app) {
    Json message;
    message["args"] = app.args();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    message["cwd"] = ec ? std::string() : cwd.string();
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::promise<bool> done;
    auto result = done.get_future();
    asio::co_spawn(
        executor_,
        [this, line, &done]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          auto stream = platform::open_pipe(executor, pipe_name_);
          if (!stream) {
            done.set_value(false);
            co_return;
          }
          if (!co_await stream->write_all(line, timing_.handover)) {
            done.set_value(false);
            co_return;
          }
          auto ack = co_await read_line(*stream, timing_.handover);
          done.set_value(ack && *ack + "\n" == kAck);
        },
        asio::detached);
    return result.get();
  }

  asio::awaitable<void> listen(platform::PipeServerInstance instance, std::shared_ptr<ListenerState> state) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<platform::PipeServerInstance> current(std::move(instance));
    while (!state->stopped) {
      auto client = co_await current->wait_for_client();
      if (state->stopped) co_return;
      // The next instance exists before this client is served, so the name never lapses.
      auto next = platform::PipeServerInstance::create(executor, pipe_name_, {});
      if (client) asio::co_spawn(executor, serve(std::move(*client), state), asio::detached);
      if (!next) co_return;
      current.emplace(std::move(*next));
    }
  }

  asio::awaitable<void> serve(platform::PipeStream stream, std::shared_ptr<ListenerState> state) {
    auto line = co_await read_line(stream, timing_.receive);
    if (!line || state->stopped) co_return;
    Json message = parse_json_strict(*line).value_or(Json());
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) co_return;
    SecondLaunch launch;
    for (const auto& arg : message["args"]) {
      if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
    }
    if (message.contains("cwd") && message["cwd"].is_string())
      launch.working_directory = message["cwd"].get<std::string>();
    (void)co_await stream.write_all(kAck, timing_.receive);
    App* app = app_;
    auto callback = callback_;
    app->post([app, callback, launch = std::move(launch), state] {
      if (!state->stopped && callback) callback(*app, launch);
    });
  }

  asio::any_io_executor executor_;
  SecondLaunchCallback callback_;
  SingleInstanceTiming timing_;
  SingleInstanceRole role_;
  App* app_ = nullptr;
  std::string pipe_name_;
  std::shared_ptr<ListenerState> state_;
};

}  // namespace

std::string single_instance_pipe_name(std::string_view identifier) {
  return "\\\\.\\pipe\\" + std::string(identifier) + "-single-instance-" + platform::current_user_name();
}

std::unique_ptr<Plugin> make_single_instance_plugin(asio::any_io_executor executor,
                                                    SecondLaunchCallback callback,
                                                    SingleInstanceTiming timing, SingleInstanceRole role) {
  return std::make_unique<SingleInstancePlugin>(std::move(executor), std::move(callback), timing, role);
}

}  // namespace corvane::shell
