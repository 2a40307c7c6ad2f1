#include "shell/single_instance.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/owned_spawn.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace corvane::shell {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxHandoverBytes = 1024 * 1024;
constexpr std::string_view kAck = "ok\n";
// How long the end of the application waits for the listener to let go of the pipe.
constexpr std::chrono::milliseconds kListenerStopWait{2000};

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
      if (hand_over(app) == HandOver::handed) app.exit(0);
      return {};
    }
    platform::PipeInstanceOptions options;
    options.first_instance = true;
    auto instance = platform::PipeServerInstance::create(executor_, pipe_name_, options);
    if (instance) {
      start_listener(std::move(*instance));
      return {};
    }
    // Another process serves the name: hand the command line over and end.
    const HandOver outcome = hand_over(app);
    if (outcome == HandOver::handed) {
      app.exit(0);
      return {};
    }
    // Not the running client: this launch becomes the client itself, without the pipe (the name
    // stays taken), and keeps its command line.
    if (outcome == HandOver::refused) return {};
    // Nobody took it (the other process is ending): go on as the first instance if possible.
    auto retry = platform::PipeServerInstance::create(executor_, pipe_name_, options);
    if (retry) start_listener(std::move(*retry));
    return {};
  }

  void on_exit(App&) override { stop(); }

 private:
  struct ListenerState {
    explicit ListenerState(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
    std::atomic<bool> stopped{false};
    // The listener and its clients run on `strand`; `cancel` is emitted there only.
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal cancel;
    std::promise<void> ended;  // set once the listener has let go of its pipe instance
  };

  void start_listener(platform::PipeServerInstance instance) {
    state_ = std::make_shared<ListenerState>(executor_);
    ended_ = state_->ended.get_future();
    net::spawn_cancellable(state_->strand, listen(std::move(instance), state_), state_,
                           &ListenerState::cancel);
  }

  // Closes the pipe: a process that starts after the application ended (a restart) must find
  // the name free, not a listener that no longer answers. Bounded by kListenerStopWait.
  void stop() {
    if (!state_ || state_->stopped.exchange(true)) return;
    auto state = state_;
    asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
    (void)ended_.wait_for(kListenerStopWait);
  }

  enum class HandOver { handed, not_taken, refused };

  // Hands the command line and working folder to the process that serves the pipe, once it is
  // known to be this program run by this user: any account can take a pipe name first, and a
  // command line may carry a sign-in code. Another server is sent nothing and the person is told.
  HandOver hand_over(App& app) {
    Json message;
    message["args"] = app.args();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    message["cwd"] = ec ? std::string() : cwd.string();
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::promise<HandOver> done;
    auto result = done.get_future();
    asio::co_spawn(
        executor_,
        [this, line, &done]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          auto stream = platform::open_pipe(executor, pipe_name_);
          if (!stream) {
            done.set_value(HandOver::not_taken);
            co_return;
          }
          auto server = stream->server_process();
          if (!server && server.error().is_os(platform::os_error::kInvalidParameter)) {
            done.set_value(HandOver::not_taken);  // the server ended meanwhile
            co_return;
          }
          if (!server || !is_this_program_of_this_user(*server)) {
            stream->close();
            tell_not_handed_over(server);
            done.set_value(HandOver::refused);
            co_return;
          }
          if (!co_await stream->write_all(line, timing_.handover)) {
            done.set_value(HandOver::not_taken);
            co_return;
          }
          auto ack = co_await read_line(*stream, timing_.handover);
          done.set_value(ack && *ack + "\n" == kAck ? HandOver::handed : HandOver::not_taken);
        },
        asio::detached);
    return result.get();
  }

  static bool is_this_program_of_this_user(const platform::PipeServerProcess& server) {
    auto own = platform::current_executable_path();
    if (!server.current_account || !own) return false;
    auto same = platform::same_file(server.image_path, *own);
    return same && *same;
  }

  // Start-up messages go to standard error, as the application's other start-up reports do.
  void tell_not_handed_over(const Result<platform::PipeServerProcess>& server) const {
    std::string text = "the single-instance pipe " + pipe_name_ + " is served by another program";
    if (server) {
      text += " (process " + std::to_string(server->pid) + " of account " + server->account + ", running " +
              server->image_path.string() + ")";
    } else {
      text += " that cannot be checked (" + server.error().message() + ")";
    }
    text += "; this launch's command line was not handed to it\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  asio::awaitable<void> listen(platform::PipeServerInstance instance, std::shared_ptr<ListenerState> state) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<platform::PipeServerInstance> current(std::move(instance));
    while (!state->stopped) {
      // Ends early (cancelled) when the application stops.
      auto client = co_await current->wait_for_client();
      if (state->stopped) break;
      // The next instance exists before this client is served, so the name never lapses.
      auto next = platform::PipeServerInstance::create(executor, pipe_name_, {});
      if (client) asio::co_spawn(executor, serve(std::move(*client), state), asio::detached);
      if (!next) break;
      current.emplace(std::move(*next));
    }
    current.reset();
    state->ended.set_value();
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
  std::future<void> ended_;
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
