// The web interface's diagnostics commands:
//   diagnose_connection_failure {failure?}: the diagnosis report; a copy goes to the failure
//     history as a snapshot in the background (coalesced while one is being written);
//   export_connection_diagnostics {requestId, failure?}: the saved support archive's path;
//   record_client_failure {category, detail}: one client failure entry in the failure history,
//     written one at a time ("故障记录仍在处理中，请稍后重试" after 100 ms in the queue;
//     "故障记录写入超过 1000ms，后台写入状态暂不确定" when the write takes longer than 1000 ms,
//     which then finishes in the background).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "app/command_dispatcher.h"
#include "base/result.h"

namespace corvane::client {

Status register_diagnostics_commands(CommandRegistry& registry);

struct FailureRecordTimings {
  std::chrono::milliseconds queue_wait{100};
  std::chrono::milliseconds write_wait{1000};
};
// Tests only: shorter waits and a stand-in for the history writer (nullopt restores both).
void set_failure_record_timings_for_testing(std::optional<FailureRecordTimings> timings);
using FailureRecordWriter = std::function<Status(std::string_view category, std::string_view detail)>;
void set_failure_record_writer_for_testing(FailureRecordWriter writer);

}  // namespace corvane::client
