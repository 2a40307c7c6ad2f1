// Where the service clients run their blocking work (HTTP exchanges, token requests, file hashing,
// the encrypted upload): a process-wide set of worker threads that grows per job, so that a slow
// job never holds up another one. A job starts at once on an idle worker or on a new one, up to
// `kMaxBlockingWorkers`; only beyond that do jobs queue. Workers that stay idle for
// `kBlockingWorkerIdleTime` end, so a burst leaves no threads behind.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace corvane::cvcli {

// Far above the calls an agent keeps in flight; each upload holds up to seven parts in memory
// (and prepares them on threads of its own), so this also bounds the memory of concurrent uploads.
inline constexpr std::size_t kMaxBlockingWorkers = 64;
inline constexpr std::chrono::seconds kBlockingWorkerIdleTime{30};

// Starts `job` on a blocking worker (see above). Never blocks the caller.
void post_blocking(std::function<void()> job);

// The workers now alive and those among them waiting for a job (for tests).
struct BlockingWorkerCounts {
  std::size_t alive = 0;
  std::size_t idle = 0;
};
BlockingWorkerCounts blocking_worker_counts();

// Runs `work` on a blocking worker; the awaiting coroutine resumes on its own executor with the
// result (always engaged): `auto r = *co_await run_blocking([&] { ... });`. Not a coroutine
// itself, so the work object is never a coroutine parameter.
template <typename F>
auto run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [](auto handler, F work) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        // std::function needs a copyable target: the move-only state lives behind a shared pointer.
        using Handler = decltype(handler);
        using Guard = decltype(guard);
        struct State {
          Handler handler;
          F work;
          Guard guard;
        };
        auto state = std::make_shared<State>(State{std::move(handler), std::move(work), std::move(guard)});
        post_blocking([state]() mutable {
          auto result = std::make_shared<std::optional<R>>(state->work());
          auto executor = state->guard.get_executor();
          boost::asio::dispatch(executor, [state, result]() mutable {
            auto finished = std::move(*state);
            std::move(finished.handler)(std::move(*result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace corvane::cvcli
