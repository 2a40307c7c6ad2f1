// The lifecycle task of the loopback service: the capability, the bind with its background
// retries, then serving.
#include <algorithm>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/async_runtime.h"
#include "app/blocking.h"
#include "files/logging.h"
#include "llm_proxy/llm_proxy_service.h"
#include "net/http_server.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kCapabilityStateUnavailable = "本机 LLM 凭据状态不可用";
constexpr int kAddressInUse = 10048;

// The proxy's own event loops, each one thread, as a reverse proxy's workers: a tool's connection
// and its gateway transfers stay on one loop, so a request's steps follow each other on one thread
// instead of waking another for each, and the client's shared runtime is left to the rest of the
// client. Started on first use, never destroyed (like the shared runtime).
constexpr std::size_t kProxyEventLoops = 2;

// The member order matters: the context is built first, then the guard that keeps run() from
// returning while there is no work, and the thread last, since it may call run() as soon as it is
// constructed. Nothing joins the thread, so an instance must not be destroyed: destroying a
// joinable std::thread ends the process.
class ProxyEventLoop {
 public:
  ProxyEventLoop()
      : context_(1), work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The static initialiser runs once even when several threads call at the same time. The vector and
// its loops stay on the heap for good, so the executors handed out remain valid during static
// destruction too.
const std::vector<asio::any_io_executor>& proxy_event_loops() {
  static const auto* loops = [] {
    auto* executors = new std::vector<asio::any_io_executor>();
    for (std::size_t i = 0; i < kProxyEventLoops; ++i)
      executors->push_back((new ProxyEventLoop())->executor());
    return executors;
  }();
  return *loops;
}

// Clearing start_requested is what lets a later start_llm_proxy_once run a new task; with the flag
// left set, later starts would be skipped as duplicates.
void give_up(LlmProxyState& state, std::string_view text) {
  record_llm_proxy_error(state, text);
  state.start_requested.store(false, std::memory_order_release);
}

// Unlike give_up this leaves start_requested set, because the lifecycle task is still running and
// owns the retries.
void set_bind_retry_status(LlmProxyState& state, std::string text) {
  if (auto guard = state.status.lock()) {
    (*guard)->running = false;
    (*guard)->error = std::move(text);
  }
}

// After the server stopped without being asked to: the stop is recorded, and after the restart
// delay a new lifecycle task binds again (the capability is already stored).
asio::awaitable<void> restart_after_stop(std::shared_ptr<LlmProxyState> state, Status ended) {
  if (!ended) {
    record_llm_proxy_error(*state, "本机 LLM 代理已停止：" + ended.error().message());
  } else if (auto guard = state->status.lock()) {
    (*guard)->running = false;
    (*guard)->error = std::string("本机 LLM 代理意外停止，正在重新启动");
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor, state->config.restart_delay);
  // as_tuple returns the timer's error as a value, so a cancelled wait does not throw out of the
  // task.
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  // A stop may have been asked for during the pause, after restart_on_stop made its own check.
  if (state->listener_stop_requested.load(std::memory_order_acquire)) co_return;
  // Has to come before the call below, whose exchange would otherwise find the flag still true
  // from the earlier start and skip the restart.
  state->start_requested.store(false, std::memory_order_release);
  start_llm_proxy_once(state);
}

// The server's notice that it stopped accepting; holds the state weakly (the state holds the
// server).
std::function<void(const Status&)> restart_on_stop(const std::shared_ptr<LlmProxyState>& state) {
  return [weak = std::weak_ptr<LlmProxyState>(state)](const Status& ended) {
    auto state = weak.lock();
    if (!state || state->listener_stop_requested.load(std::memory_order_acquire)) return;
    // The pause and the new bind run as a task on the shared runtime, so the server's callback
    // does not wait for them.
    asio::co_spawn(shared_runtime().executor(), restart_after_stop(state, ended), asio::detached);
  };
}

// True when the capability is stored; false after giving up.
asio::awaitable<bool> ensure_capability(std::shared_ptr<LlmProxyState> state) {
  {
    // The inner block releases the lock before the co_await below. A capability stored by an
    // earlier run is kept, so a restart does not load it again.
    auto guard = state->local_capability.lock();
    if (!guard) {
      give_up(*state, kCapabilityStateUnavailable);
      co_return false;
    }
    if (!(*guard)->empty()) co_return true;
  }
  auto job = start_blocking_with<Result<std::string>>([] { return load_or_create_local_capability(); });
  // The deadline limits this wait, not the job. When it passes, the slowness is reported and the
  // second wait, without a deadline, takes the result of the same job, so the load is not started
  // twice.
  auto outcome = co_await job.wait(Clock::now() + state->config.capability_slow_after);
  if (outcome.timed_out()) {
    log_warn(kLlmProxyLogTarget, "LLM capability initialization is slow; continuing safely in background",
             {display_field("slow_after_ms", state->config.capability_slow_after.count())});
    record_llm_proxy_error(*state, "本机 LLM 凭据初始化较慢，正在后台安全等待；VPN 功能不受影响");
    outcome = co_await job.wait();
  }
  // Two layers can fail: the job itself, reported in failure, and the load inside it, reported as
  // an error in the Result that the job returned.
  if (outcome.failure) {
    give_up(*state, "本机 LLM 凭据初始化失败，请稍后重试：" + *outcome.failure);
    co_return false;
  }
  if (!*outcome.value) {
    give_up(*state,
            "本机 LLM 凭据无法安全持久化，请检查用户配置目录权限：" + outcome.value->error().message());
    co_return false;
  }
  auto guard = state->local_capability.lock();
  if (!guard) {
    give_up(*state, kCapabilityStateUnavailable);
    co_return false;
  }
  **guard = **outcome.value;
  co_return true;
}

asio::awaitable<void> serve_llm_proxy(std::shared_ptr<LlmProxyState> state) {
  if (!co_await ensure_capability(state)) co_return;

  const std::string address = std::string(kLlmProxyListenHost) + ":" + std::to_string(state->config.port);
  const auto bind_started = Clock::now();
  std::uint32_t failures = 0;
  net::ServerOptions options;
  options.address = std::string(kLlmProxyListenHost);
  options.ports = {state->config.port};
  options.max_body_bytes = state->config.max_request_body;
  options.head_timeout = state->config.request_head_timeout;
  options.body_timeout = state->config.request_body_timeout;
  options.max_connections = state->config.max_connections;
  options.connection_executors = proxy_event_loops();
  options.on_stopped = restart_on_stop(state);
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<net::HttpServer> server;
  for (;;) {
    // The options are passed without a move because a failed attempt needs them again; the router
    // is built anew for each attempt.
    auto started = net::HttpServer::start(proxy_event_loops().front(), options, make_llm_proxy_router(state));
    if (started) {
      server = std::move(*started);
      break;
    }
    const Error& error = started.error();
    // Chooses the status text: any other error is named at once, while a port in use is first
    // shown as being released and from the tenth failure on as taken.
    const bool in_use = error.is_os(kAddressInUse);
    const std::string kind = in_use ? "AddrInUse" : "Other";
    // Stops at the maximum instead of wrapping to 0, which would make the failures - 1 below wrap
    // as well.
    failures = failures == UINT32_MAX ? failures : failures + 1;
    if (!in_use) {
      set_bind_retry_status(*state, "本机 LLM 监听暂时失败，后台将继续自动重试（" + error.message() + "）");
    } else if (failures < 10) {
      set_bind_retry_status(*state, "本机 LLM 端口正在释放，正在自动重试…");
    } else {
      set_bind_retry_status(
          *state, "本机 LLM 端口 " + address + " 被占用，后台将继续自动重试（" + error.message() + "）");
    }
    // Only the first and the tenth failure are logged and recorded, so a long run of retries does
    // not write a line for each attempt.
    if (failures == 1 || failures == 10) {
      log_warn(kLlmProxyLogTarget, "LLM local listener bind delayed",
               {display_field("conflicts", failures), text_field("error_kind", kind),
                text_field("error", error.message())});
      if (state->record_listener_failure) {
        std::string message = "bind=" + address + " failures=" + std::to_string(failures) + " kind=" + kind +
                              " error=" + error.message();
        // The record callback runs on the blocking pool, off the shared runtime's threads. It gets
        // its own copies because it may run after this iteration, or even this task, has ended.
        asio::post(blocking_pool(), [record = state->record_listener_failure, message = std::move(message)] {
          if (Status recorded = record(message); !recorded) {
            log_warn(kLlmProxyLogTarget, "failed to persist LLM listener failure",
                     {text_field("record_error", recorded.error().message())});
          }
        });
      }
    }
    if (failures >= state->config.bind_give_up_after) {
      give_up(*state, "本机 LLM 端口 " + address +
                          " 持续被占用，已停止自动重试；请关闭占用进程后重新启动 Corvane Zuro（" +
                          error.message() + "）");
      co_return;
    }
    // The wait doubles with each failure up to 16 times the base. With a base of 500 ms, failures
    // 1 to 5 wait 500, 1000, 2000, 4000 and 8000 ms, and later ones stay at 8000. failures is at
    // least 1 here, so the subtraction cannot wrap.
    asio::steady_timer pause(
        executor, state->config.bind_retry_base * (1u << std::min<std::uint32_t>(failures - 1, 4)));
    co_await pause.async_wait(asio::use_awaitable);
  }

  if (failures > 0) {
    log_info(
        kLlmProxyLogTarget, "LLM local listener recovered",
        {display_field("bind_failures", failures),
         display_field(
             "recovery_ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - bind_started).count())});
  }
  // Stored before running turns true, so a reader that sees running as true can already read the
  // port.
  state->bound_port.store(server->port(), std::memory_order_release);
  if (auto guard = state->status.lock()) {
    (*guard)->running = true;
    (*guard)->error = std::nullopt;
  }
  // The listener serves until it stops; a restart replaces it.
  if (auto guard = state->listener.lock()) **guard = std::shared_ptr<net::HttpServer>(std::move(server));
}

}  // namespace

// The atomic exchange lets one of several concurrent callers through. The flag stays set while the
// proxy serves; give_up and restart_after_stop are the places here that clear it.
void start_llm_proxy_once(const std::shared_ptr<LlmProxyState>& state) {
  if (state->start_requested.exchange(true, std::memory_order_acq_rel)) {
    log_debug(kLlmProxyLogTarget, "LLM local proxy start already requested; skipping duplicate", {});
    return;
  }
  asio::co_spawn(shared_runtime().executor(), serve_llm_proxy(state), asio::detached);
}

void stop_llm_proxy_listener(LlmProxyState& state) {
  // Set before stop(), so that the server's stop notice finds the request in restart_on_stop and
  // does not start the proxy again.
  state.listener_stop_requested.store(true, std::memory_order_release);
  std::shared_ptr<void> server;
  // The pointer is moved out under the lock, but stop() runs after the lock is released, so a stop
  // that takes time does not hold up other users of the listener slot.
  if (auto guard = state.listener.lock()) server = std::move(**guard);
  // The slot has the type shared_ptr<void>. The cast holds because serve_llm_proxy stores a
  // shared_ptr<net::HttpServer> there; storing another type would break it.
  if (server) static_cast<net::HttpServer*>(server.get())->stop();
}

}  // namespace corvane::client
