/*
 * Connects three commands of the web interface to the diagnostics code. Two of them await the
 * evidence collection or the export directly; the third records a client failure, first waiting
 * for its turn at a process-wide gate and then for a job off the coroutine, each with its own
 * deadline. The test overrides for timings and writer are shared state under one mutex and are
 * copied out before use.
 */
#include "diagnostics/diagnostics_commands.h"

#include <memory>
#include <mutex>
#include <string>

#include "app/blocking.h"
#include "app/client_events.h"
#include "app/gate.h"
#include "diagnostics/failure_history.h"
#include "diagnostics/network_evidence.h"
#include "diagnostics/support_export.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::mutex g_record_mutex;
std::optional<FailureRecordTimings> g_record_timings;
FailureRecordWriter g_record_writer;

// Allocated once and never freed, so no destructor runs at process exit while a task may still use
// the gate.
std::shared_ptr<Gate>& failure_record_queue() {
  static auto* gate = new std::shared_ptr<Gate>(Gate::create());
  return *gate;
}

FailureRecordTimings record_timings() {
  std::lock_guard lock(g_record_mutex);
  return g_record_timings.value_or(FailureRecordTimings{});
}

// Returns a copy, so the mutex is not held during the file write. An empty override selects
// append_failure_history.
FailureRecordWriter record_writer() {
  std::lock_guard lock(g_record_mutex);
  if (g_record_writer) return g_record_writer;
  return [](std::string_view category, std::string_view detail) {
    return append_failure_history(category, detail);
  };
}

// Built outside the coroutine (a lambda made inside one is a form GCC 12 miscompiles).
BlockingCall<Status> start_record_job(std::string category, std::string detail, Gate::Permit permit) {
  // The writer is chosen now, so a later override does not affect this job. The permit moves on
  // with the job instead of staying in the command's coroutine, whose wait may end before the
  // write does.
  return start_blocking_with<Status>([writer = record_writer(), category = std::move(category),
                                      detail = std::move(detail)] { return writer(category, detail); },
                                     std::move(permit));
}

asio::awaitable<Result<OrderedJson>> diagnose_connection_failure(CommandContext context, CommandArgs args) {
  std::string failure = args.optional_text("failure").value_or(std::string());
  auto collected = co_await collect_network_evidence(context.state, std::move(failure));
  if (!collected) co_return collected.error();
  // Reached only with a finished report; a failed collection returns above and requests no
  // snapshot.
  request_failure_snapshot(collected->first);
  co_return report_to_json(collected->first);
}

asio::awaitable<Result<OrderedJson>> export_connection_diagnostics(CommandContext context, CommandArgs args) {
  shell::App* app = context.app;
  // Captures the plain pointer, not the context, so the application must outlive the export. A
  // null pointer becomes an error status for the exporter to handle.
  EventSink emit = [app](std::string_view event, const OrderedJson& payload) -> Status {
    if (app == nullptr) return Error("no application to emit events to");
    return emit_json_event(*app, event, payload);
  };
  co_return co_await export_support_bundle(context.state, args.text("requestId"),
                                           args.optional_text("failure"), std::move(emit));
}

asio::awaitable<Result<OrderedJson>> record_client_failure(CommandContext, CommandArgs args) {
  std::string category = args.text("category");
  std::string detail = args.text("detail");
  const FailureRecordTimings timings = record_timings();
  Gate::Acquired acquired = co_await failure_record_queue()->acquire_until(Clock::now() + timings.queue_wait);
  if (acquired.outcome == Gate::Outcome::timed_out) co_return Error("故障记录仍在处理中，请稍后重试");
  if (acquired.outcome != Gate::Outcome::acquired) co_return Error("故障记录队列不可用");
  auto job = start_record_job(std::move(category), std::move(detail), std::move(acquired.permit));
  // A fresh deadline: time spent in the queue does not shorten the write's share, and the caller
  // may wait for both in full.
  auto outcome = co_await job.wait(Clock::now() + timings.write_wait);
  // Three endings: a value is the writer's own status, a failure means that the job itself broke
  // down, and neither means that the deadline passed, with the write possibly still to finish.
  if (outcome.value) {
    if (!*outcome.value) co_return outcome.value->error();
    co_return OrderedJson(nullptr);
  }
  if (outcome.failure) co_return Error("故障记录任务失败：" + *outcome.failure);
  co_return Error("故障记录写入超过 " + std::to_string(timings.write_wait.count()) +
                  "ms，后台写入状态暂不确定");
}

}  // namespace

Status register_diagnostics_commands(CommandRegistry& registry) {
  CORVANE_TRY_STATUS(registry.add_task("diagnose_connection_failure", diagnose_connection_failure));
  CORVANE_TRY_STATUS(registry.add_task("export_connection_diagnostics", export_connection_diagnostics));
  return registry.add_task("record_client_failure", record_client_failure);
}

// An empty optional restores the defaults; a command that has already read its timings keeps them.
void set_failure_record_timings_for_testing(std::optional<FailureRecordTimings> timings) {
  std::lock_guard lock(g_record_mutex);
  g_record_timings = timings;
}

void set_failure_record_writer_for_testing(FailureRecordWriter writer) {
  std::lock_guard lock(g_record_mutex);
  g_record_writer = std::move(writer);
}

}  // namespace corvane::client
