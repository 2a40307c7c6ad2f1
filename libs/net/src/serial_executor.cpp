/*
 * Tells apart the two kinds of executor that keep work in order by asking the type-erased executor
 * for its concrete type. serial_executor makes the choice, and the other functions recognise its
 * results by the same test. Only a strand over any_io_executor counts as a strand here; one of
 * another type would be wrapped again.
 */
#include "serial_executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace corvane::net::detail {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using LoopExecutor = asio::io_context::executor_type;

// One thread runs the io_context: its creator said so with a concurrency hint of 1.
bool runs_on_one_thread(const LoopExecutor& executor) {
  asio::io_context& context = executor.context();
  // The hint is only a promise: if several threads ran such a context, handlers on its bare
  // executor could overlap.
  return asio::use_service<asio::detail::io_context_impl>(context).concurrency_hint() == 1;
}

}  // namespace

asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<Strand>() != nullptr) return executor;
  if (const auto* loop = executor.target<LoopExecutor>(); loop != nullptr && runs_on_one_thread(*loop)) {
    return executor;
  }
  // Each call that gets here makes a separate strand, so work that must not overlap has to share
  // one result.
  return Strand(executor);
}

bool running_in(const asio::any_io_executor& serial) {
  if (const auto* strand = serial.target<Strand>()) return strand->running_in_this_thread();
  if (const auto* loop = serial.target<LoopExecutor>()) return loop->running_in_this_thread();
  return false;
}

asio::any_io_executor inner_executor(const asio::any_io_executor& serial) {
  if (const auto* strand = serial.target<Strand>()) return strand->get_inner_executor();
  return serial;
}

bool is_strand(const asio::any_io_executor& serial) {
  return serial.target<Strand>() != nullptr;
}

bool same_serial(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  const auto* strand_a = a.target<Strand>();
  const auto* strand_b = b.target<Strand>();
  // A strand never equals a bare loop executor, even that of the loop beneath it.
  if (strand_a != nullptr || strand_b != nullptr)
    return strand_a != nullptr && strand_b != nullptr && *strand_a == *strand_b;
  const auto* loop_a = a.target<LoopExecutor>();
  const auto* loop_b = b.target<LoopExecutor>();
  // Comparing contexts ignores differences in the executors' own properties.
  return loop_a != nullptr && loop_b != nullptr && &loop_a->context() == &loop_b->context();
}

}  // namespace corvane::net::detail
