// Timed single-flight reads: one read of a kind at a time, a short bounded wait for the turn and
// a bounded wait for the result. A stuck read blocks only later reads of its kind, which fail
// after their gate wait with "<label> read is still busy from an earlier request"; the stuck job
// keeps its gate until it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/blocking.h"
#include "app/gate.h"
#include "base/result.h"

namespace corvane::client {

struct TimedReadKind {
  std::string_view label;  // the literal used in the failure texts
  std::chrono::milliseconds gate_wait;
  std::chrono::milliseconds work_timeout;
  std::string_view gate;  // kinds naming the same gate exclude each other
};

namespace timed_reads {
using namespace std::chrono_literals;
inline constexpr TimedReadKind kAccessToken{"Access token", 250ms, 4000ms, "Access token"};
inline constexpr TimedReadKind kUserIntent{"User intent", 250ms, 2000ms, "User intent"};
inline constexpr TimedReadKind kDeviceId{"Device ID", 250ms, 2000ms, "Device ID"};
inline constexpr TimedReadKind kMachineId{"Machine ID", 2000ms, 2000ms, "Machine ID"};
inline constexpr TimedReadKind kLocalZitiIdentity{"Local Ziti identity", 250ms, 4000ms,
                                                  "Local Ziti identity"};
inline constexpr TimedReadKind kHelperPid{"Helper PID", 250ms, 2000ms, "Helper PID"};
inline constexpr TimedReadKind kBundledHelperDiscovery{"Bundled Windows helper discovery", 250ms, 2000ms,
                                                       "Bundled Windows helper discovery"};
inline constexpr TimedReadKind kHelperFileVersion{"Windows helper file version", 5000ms, 30000ms,
                                                  "Windows helper file version"};
inline constexpr TimedReadKind kServiceIdentity{"Windows service identity", 2000ms, 2000ms,
                                                "Windows service"};
inline constexpr TimedReadKind kServiceInspection{"Windows service inspection", 2000ms, 2000ms,
                                                  "Windows service"};
inline constexpr TimedReadKind kStandaloneHelperOwnership{"Windows standalone helper ownership", 2000ms,
                                                          2000ms, "Windows standalone helper ownership"};
inline constexpr TimedReadKind kVaVozezInspection{"VA-vozez installation inspection", 1000ms, 3000ms,
                                                  "VA-vozez installation inspection"};
inline constexpr TimedReadKind kDeviceHostname{"Device hostname", 250ms, 2000ms, "Device hostname"};
}  // namespace timed_reads

// The process-wide gate of a kind: created on first use, never replaced.
std::shared_ptr<Gate> read_gate(std::string_view gate_name);

std::string read_still_busy_text(std::string_view label);
std::string read_gate_unavailable_text(std::string_view label);
std::string read_timed_out_text(std::string_view label, std::chrono::milliseconds timeout);
std::string read_task_failed_text(std::string_view label, std::string_view failure);

// The generic timed single-flight read: the job's value or error unchanged, or one of the four
// texts above.
template <typename T>
boost::asio::awaitable<Result<T>> timed_gated_read(std::shared_ptr<Gate> gate, std::string_view label,
                                                   std::chrono::milliseconds gate_wait,
                                                   std::chrono::milliseconds work_timeout,
                                                   std::function<Result<T>()> job) {
  using Clock = std::chrono::steady_clock;
  std::string label_text(label);
  auto acquired = co_await gate->acquire_until(Clock::now() + gate_wait);
  if (acquired.outcome == Gate::Outcome::timed_out) co_return Error(read_still_busy_text(label_text));
  if (acquired.outcome == Gate::Outcome::closed) co_return Error(read_gate_unavailable_text(label_text));
  auto call = start_blocking_with<Result<T>>(std::move(job), std::move(acquired.permit));
  auto outcome = co_await call.wait(Clock::now() + work_timeout);
  if (outcome.value) co_return std::move(*outcome.value);
  if (outcome.failure) co_return Error(read_task_failed_text(label_text, *outcome.failure));
  co_return Error(read_timed_out_text(label_text, work_timeout));
}

// A read of one of the kinds above, on the kind's process-wide gate.
template <typename T>
boost::asio::awaitable<Result<T>> timed_read(const TimedReadKind& kind, std::function<Result<T>()> job) {
  return timed_gated_read<T>(read_gate(kind.gate), kind.label, kind.gate_wait, kind.work_timeout,
                             std::move(job));
}

}  // namespace corvane::client
