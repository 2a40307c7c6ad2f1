// The session metadata of the data folder read through timed single-flight reads (user intent,
// Device ID, machine ID) and the gated writes of the user intent and the Device ID.
//
// Reads: at most one job per kind, a bounded wait for the turn and for the result; a job that
// outlives its caller keeps its kind's gate until it ends. Writes: under the User intent or
// Device ID operation gate of AppState, three attempts, the permit travelling into the job.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "app/timed_read.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::size_t kMaxDeviceIdBytes = 256;
inline constexpr std::string_view kInvalidDeviceIdText = "Server returned an invalid device identity ID";

// Waits between the write attempts; tests shorten them.
struct MetadataWriteTimings {
  std::array<std::chrono::milliseconds, 2> device_id_retry{std::chrono::milliseconds(50),
                                                           std::chrono::milliseconds(100)};
};

// The Device ID rules: 1 to 256 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_device_id(std::string_view text);
// The trimmed text when it meets the rules, else "Server returned an invalid device identity ID".
Result<std::string> normalize_device_id(std::string_view identity_id);

// Jobs (blocking).
// "Cannot read device_id: file not found" when missing; the text as stored otherwise.
Result<std::string> read_device_id_file_job();
// The cached machine ID, or a fresh computation that fills the cache.
Result<std::string> compute_machine_id_job();
// Three attempts of writing `device_id`; "Device identity was enrolled but temporarily failed to
// persist its ID: {e}" after the third failure.
Status write_device_id_job(const std::string& device_id, const MetadataWriteTimings& timings = {});

// The timed reads. `kind` and `job` replace the fixed budgets and the file work in tests. (The
// shorter forms are overloads, not default arguments: see docs/coroutines.md.)
boost::asio::awaitable<Result<std::optional<std::string>>> read_user_intent_timed(
    const TimedReadKind& kind, std::function<Result<std::optional<std::string>>()> job);
boost::asio::awaitable<Result<std::optional<std::string>>> read_user_intent_timed(const TimedReadKind& kind);
boost::asio::awaitable<Result<std::optional<std::string>>> read_user_intent_timed();
boost::asio::awaitable<Result<std::string>> read_device_id_timed(const TimedReadKind& kind,
                                                                 std::function<Result<std::string>()> job);
boost::asio::awaitable<Result<std::string>> read_device_id_timed(const TimedReadKind& kind);
boost::asio::awaitable<Result<std::string>> read_device_id_timed();
// A cached machine ID is returned at once, without the gate.
boost::asio::awaitable<Result<std::string>> read_machine_id_timed(const TimedReadKind& kind,
                                                                  std::function<Result<std::string>()> job);
boost::asio::awaitable<Result<std::string>> read_machine_id_timed(const TimedReadKind& kind);
boost::asio::awaitable<Result<std::string>> read_machine_id_timed();

// Stores the trimmed identity_id as the Device ID under the Device ID operation gate, unless the
// auth generation moved ("AUTH_OPERATION_STALE"). Errors: "Server returned an invalid device
// identity ID", "Device ID operation gate is unavailable", "Device ID persistence task failed:
// {e}" and those of write_device_id_job.
boost::asio::awaitable<Status> persist_device_identity_id(AppState& state, std::string identity_id,
                                                          std::uint64_t expected_auth_generation,
                                                          MetadataWriteTimings timings);
// With the default timings (a plain function: see docs/coroutines.md).
boost::asio::awaitable<Status> persist_device_identity_id(AppState& state, std::string identity_id,
                                                          std::uint64_t expected_auth_generation);

// Best-effort write of the intent for a connect attempt; a failure only logs the warning
// "user intent persistence delayed".
boost::asio::awaitable<void> persist_user_intent(AppState& state, std::string intent,
                                                 std::uint64_t attempt_id);

}  // namespace corvane::client
