// Command execution: one decoded HelperCommand in, the text of exactly one reply line out.
// Runs in the client session's task, one command at a time per session; sessions run in
// parallel and are ordered by the supervisor's locks. Never fails: every failure is a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control_pipe/request_validation.h"
#include "helper_contracts/async_mutex.h"
#include "helper_contracts/blocking_work.h"
#include "helper_contracts/dns_policy.h"
#include "helper_contracts/helper_records.h"
#include "helper_contracts/tunnel_supervisor.h"

namespace corvane::helper {

struct CommandTimings {
  std::chrono::milliseconds start_lifecycle_wait{90000};
  std::chrono::milliseconds counter_reader_wait{100};
  std::chrono::milliseconds counter_query_wait{500};
};

// What command execution works with; one per helper process, shared by every session.
struct CommandContext {
  HelperRuntime runtime;
  std::shared_ptr<TunnelSupervisor> supervisor;
  std::shared_ptr<DnsPolicy> dns;
  std::shared_ptr<InterfaceCounterReader> counters;
  // Admits one counter query at a time; a query keeps it until its blocking work has ended.
  std::shared_ptr<AsyncMutex> counter_gate = std::make_shared<AsyncMutex>();
  std::uint32_t helper_pid = 0;
  ProfileResolver profile_of;
  CommandTimings timings{};
};

struct CommandOutcome {
  std::string reply;
  bool shutdown = false;
};

boost::asio::awaitable<CommandOutcome> execute_helper_command(HelperCommand command, ClientIdentity client,
                                                              std::shared_ptr<CommandContext> context);

}  // namespace corvane::helper
