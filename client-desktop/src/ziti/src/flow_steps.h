// Steps shared by the connect flow and the direct tunnel start: the blocking jobs they await, the
// legacy identity migration and the helper seams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/blocking.h"
#include "base/result.h"
#include "ziti/connect_flow.h"

namespace corvane::client::flow_steps {

// A blocking job awaited on the runtime ("{what} task failed: {e}" when it could not finish).
template <typename T>
boost::asio::awaitable<Result<T>> on_blocking_pool(std::function<Result<T>()> job, std::string what) {
  auto call = start_blocking_with<Result<T>>(std::move(job));
  auto outcome = co_await call.wait();
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error(what + " task failed: " + outcome.failure.value_or("job did not finish"));
}

std::function<Result<std::filesystem::path>()> locate_job(std::optional<std::filesystem::path> resource_dir);
std::function<Result<std::string>()> components_job(
    std::filesystem::path tunnel_program,
    std::function<Result<std::string>(const std::filesystem::path&)> check);
// Moves a legacy plaintext identity into protected storage under the identity-store gate, while
// the connect attempt `attempt` is still current ("VPN connection attempt cancelled" otherwise).
boost::asio::awaitable<Status> migrate_legacy_identity(AppState& state, std::uint64_t attempt,
                                                       std::string protected_bytes);
boost::asio::awaitable<Status> helper_running(AppState& state, const ConnectFlowSeams& seams);

}  // namespace corvane::client::flow_steps
