/*
 * Reads, checks and stores the device ID and reads the machine ID, keeping file access and
 * computation in blocking jobs behind awaitable wrappers. Timed reads take an optional replacement
 * job and otherwise use the default one. The machine ID is cached for the whole process under a
 * mutex. Saving a device ID goes through a gate and a check of the auth generation before the
 * write is started.
 */
#include "provisioning/session_metadata.h"

#include <mutex>
#include <thread>

#include "app/blocking.h"
#include "app/persisted_state.h"
#include "base/utf8.h"
#include "files/app_data_dir.h"
#include "helper_client/device_identity.h"

namespace corvane::client {
namespace {

std::mutex machine_id_mutex;
std::optional<std::string> machine_id_cache;

std::optional<std::string> cached_machine_id() {
  // Returns a copy, so callers hold no reference into the cache after the lock is gone.
  std::lock_guard lock(machine_id_mutex);
  return machine_id_cache;
}

}  // namespace

bool is_valid_device_id(std::string_view text) {
  // The limit is in bytes, which equals characters here because the loop admits ASCII alone.
  if (text.empty() || text.size() > kMaxDeviceIdBytes) return false;
  for (char c : text) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<std::string> normalize_device_id(std::string_view identity_id) {
  // Trimming comes first: " ab-1 " gives "ab-1", while "a b" is still refused for its inner space.
  const std::string_view trimmed = trim_unicode_whitespace(identity_id);
  if (!is_valid_device_id(trimmed)) return Error(std::string(kInvalidDeviceIdText));
  return std::string(trimmed);
}

Result<std::string> read_device_id_file_job() {
  CORVANE_TRY(auto text, read_app_data_file(kDeviceIdFileName));
  if (!text) return Error("Cannot read " + std::string(kDeviceIdFileName) + ": file not found");
  return std::move(*text);
}

Result<std::string> compute_machine_id_job() {
  if (auto cached = cached_machine_id()) return std::move(*cached);
  // Computed without the lock, so two jobs may do the work at the same time. The first to store
  // its result wins and both return that value; a failure is not cached.
  CORVANE_TRY(std::string computed, compute_machine_id());
  std::lock_guard lock(machine_id_mutex);
  if (!machine_id_cache) machine_id_cache = computed;
  return *machine_id_cache;
}

Status write_device_id_job(const std::string& device_id, const MetadataWriteTimings& timings) {
  Status last;
  // One attempt more than there are waits: two entries give three attempts. The sleep blocks its
  // thread, so this belongs on the blocking pool.
  for (std::size_t attempt = 0; attempt <= timings.device_id_retry.size(); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(timings.device_id_retry[attempt - 1]);
    last = write_app_data_file(kDeviceIdFileName, device_id);
    if (last) return {};
  }
  return Error("Device identity was enrolled but temporarily failed to persist its ID: " +
               last.error().message());
}

boost::asio::awaitable<Result<std::string>> read_device_id_timed(const TimedReadKind& kind,
                                                                 std::function<Result<std::string>()> job) {
  return timed_read<std::string>(kind, job ? std::move(job) : read_device_id_file_job);
}

boost::asio::awaitable<Result<std::string>> read_device_id_timed(const TimedReadKind& kind) {
  return read_device_id_timed(kind, nullptr);
}

boost::asio::awaitable<Result<std::string>> read_device_id_timed() {
  return read_device_id_timed(timed_reads::kDeviceId, nullptr);
}

boost::asio::awaitable<Result<std::string>> read_machine_id_timed(const TimedReadKind& kind) {
  return read_machine_id_timed(kind, nullptr);
}

boost::asio::awaitable<Result<std::string>> read_machine_id_timed() {
  return read_machine_id_timed(timed_reads::kMachineId, nullptr);
}

boost::asio::awaitable<Result<std::string>> read_machine_id_timed(const TimedReadKind& kind,
                                                                  std::function<Result<std::string>()> job) {
  // A cached ID answers at once, without the timed read and without running a job passed in.
  if (auto cached = cached_machine_id()) co_return std::move(*cached);
  // (Chosen before the await: GCC 12 mis-compiles a conditional of std::function inside one.)
  std::function<Result<std::string>()> work = compute_machine_id_job;
  if (job) work = std::move(job);
  co_return co_await timed_read<std::string>(kind, std::move(work));
}

boost::asio::awaitable<Status> persist_device_identity_id(AppState& state, std::string identity_id,
                                                          std::uint64_t expected_auth_generation) {
  return persist_device_identity_id(state, std::move(identity_id), expected_auth_generation,
                                    MetadataWriteTimings{});
}

boost::asio::awaitable<Status> persist_device_identity_id(AppState& state, std::string identity_id,
                                                          std::uint64_t expected_auth_generation,
                                                          MetadataWriteTimings timings) {
  auto device_id = normalize_device_id(identity_id);
  // A malformed ID is refused before the gate is touched.
  if (!device_id) co_return device_id.error();
  auto gate = state.device_id_gate;
  auto acquired = co_await gate->acquire();
  if (acquired.outcome != Gate::Outcome::acquired) co_return Error("Device ID operation gate is unavailable");
  // Compared after the gate is acquired, because the generation may have moved on while this call
  // waited its turn.
  if (state.auth_generation.load() != expected_auth_generation) co_return Error("AUTH_OPERATION_STALE");
  // The job owns its copies of the ID and timings, and the permit is handed over with it instead
  // of staying in this coroutine.
  auto call = start_blocking_with<Status>(
      [value = std::move(*device_id), timings]() { return write_device_id_job(value, timings); },
      std::move(acquired.permit));
  auto outcome = co_await call.wait();
  // The value is the job's own Status, which may itself be an error; the text below is for a job
  // that gave none.
  if (outcome.value) co_return std::move(*outcome.value);
  co_return Error("Device ID persistence task failed: " + outcome.failure.value_or("cancelled"));
}

}  // namespace corvane::client
