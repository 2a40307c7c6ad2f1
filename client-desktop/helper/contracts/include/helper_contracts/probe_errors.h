// Error texts of the DNS verification probe's output handling: each maps a failure of one step
// to its text; a success passes through unchanged.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace corvane::helper {

// The task that reads the probe's standard error did not complete: "probe stderr task: {e}".
template <typename T>
Result<T> probe_stderr_task_error(Result<T> result) {
  if (result) return result;
  return Error("probe stderr task: " + result.error().message());
}

// Reading the probe's standard output failed: "read probe stdout: {e}" (the OS error kept).
template <typename T>
Result<T> probe_stdout_read_error(Result<T> result) {
  if (result) return result;
  return std::move(result).error().context("read probe stdout");
}

// Reading the probe's standard error failed: "read probe stderr: {e}" (the OS error kept).
template <typename T>
Result<T> probe_stderr_read_error(Result<T> result) {
  if (result) return result;
  return std::move(result).error().context("read probe stderr");
}

}  // namespace corvane::helper
