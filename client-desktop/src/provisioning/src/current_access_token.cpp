/*
 * Supplies the bearer token for provisioning calls, from the in-memory cell when it is filled and
 * otherwise from a bounded read of the stored record. A record read from storage is put into the
 * cell only if the stored login has not changed since the read began. The device-call inputs build
 * on this and add the base URL and machine ID.
 */
#include "provisioning/current_access_token.h"

#include "app/app_settings.h"
#include "app/blocking.h"
#include "app/persisted_state.h"
#include "provisioning/session_metadata.h"
#include "session/access_token_store.h"

namespace corvane::client {
namespace {
constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";
}  // namespace

boost::asio::awaitable<Result<std::string>> current_access_token(AppState& state,
                                                                 std::function<Result<TokenRecord>()> load) {
  {
    // The inner scope releases the cell lock before the first co_await below. An expired cached
    // token ends the call here, without trying storage.
    auto slot = state.access_token_cell->lock();
    if (!slot) co_return Error("token lock: " + slot.error().message());
    if (**slot) {
      if (!token_is_unexpired(***slot)) co_return Error(std::string(kAuthExpired));
      co_return (**slot)->token;
    }
  }
  // The mark must be taken before the read starts, so that a login change during the read is
  // noticed at the commit step.
  const StoredLoginMark mark = mark_stored_login(state);
  std::function<Result<TokenRecord>()> job = load_access_token;
  if (load) job = std::move(load);
  auto stored = co_await read_access_token_bounded<TokenRecord>(std::move(job));
  if (!stored) co_return stored.error();
  if (!token_is_unexpired(*stored)) co_return Error(std::string(kAuthExpired));

  // Token commits hold the auth commit lock across their file work, so it is taken on the
  // blocking pool, never on a runtime thread.
  auto fill = start_blocking_with<Result<std::string>>(
      [&state, mark, stored = std::move(*stored)]() mutable -> Result<std::string> {
        auto commit = state.auth_commit_lock.lock();
        if (!commit) return Error("Auth commit lock poisoned: " + commit.error().message());
        // Checked under the commit lock, so no commit holding that lock can slip in between this
        // check and the fill.
        if (!stored_login_unchanged_since(state, mark)) return Error("AUTH_OPERATION_STALE");
        auto slot = state.access_token_cell->lock();
        if (!slot) return Error("token lock: " + slot.error().message());
        // The cell may have been filled during the read; that token then wins over the one just
        // loaded, provided it is unexpired.
        if (!**slot) {
          **slot = stored;
          return std::move(stored.token);
        }
        if (!token_is_unexpired(***slot)) return Error(std::string(kAuthExpired));
        return (**slot)->token;
      });
  auto filled = co_await fill.wait();
  if (filled.value) co_return std::move(*filled.value);
  co_return Error("current access token task failed: " + filled.failure.value_or("cancelled"));
}

boost::asio::awaitable<Result<DeviceCallInputs>> read_device_call_inputs(AppState& state) {
  auto token = co_await current_access_token(state);
  if (!token) co_return token.error();
  auto settings = read_app_settings(state.settings);
  if (!settings) co_return settings.error();
  auto machine_id = co_await read_machine_id_timed();
  if (!machine_id) co_return machine_id.error();
  co_return DeviceCallInputs{std::move(*token), settings->provision_api_url, std::move(*machine_id)};
}

// The null `load` becomes an empty std::function, which selects load_access_token.
boost::asio::awaitable<Result<std::string>> current_access_token(AppState& state) {
  return current_access_token(state, nullptr);
}

}  // namespace corvane::client
