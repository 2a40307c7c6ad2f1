// Results of the command-line tool's operations: a value or the one `CliError` that ends the
// command. Layers pass the error upwards unchanged; only the command layer prints it.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/result.h"  // CORVANE_CONCAT
#include "cli_core/cli_error.h"

namespace corvane::cvcli {

template <typename T>
class [[nodiscard]] CliResult {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, CliError>, "CliResult<CliError> is ambiguous");

 public:
  using value_type = T;

  CliResult(const T& value) : state_(std::in_place_index<0>, value) {}  // NOLINT(google-explicit-constructor)
  CliResult(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}       // NOLINT
  CliResult(CliError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const CliError& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  CliError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, CliError> state_;
};

template <>
class [[nodiscard]] CliResult<void> {
 public:
  CliResult() = default;
  CliResult(CliError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const CliError& error() const& {
    assert(!ok());
    return *error_;
  }
  CliError&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<CliError> error_;
};

using CliStatus = CliResult<void>;

}  // namespace corvane::cvcli

// CVCLI_TRY(auto x, expr): evaluates expr (a CliResult); returns its error from the enclosing
// function, or binds its value to the declaration on the left.
#define CVCLI_TRY(decl, expr)                                                                                \
  auto CORVANE_CONCAT(cvcli_try_, __LINE__) = (expr);                                                        \
  if (!CORVANE_CONCAT(cvcli_try_, __LINE__)) return std::move(CORVANE_CONCAT(cvcli_try_, __LINE__)).error(); \
  decl = std::move(*CORVANE_CONCAT(cvcli_try_, __LINE__))

// CVCLI_TRY_STATUS(expr): returns the error of a CliStatus-like result, if any.
#define CVCLI_TRY_STATUS(expr)                                           \
  do {                                                                   \
    auto cvcli_try_status_ = (expr);                                     \
    if (!cvcli_try_status_) return std::move(cvcli_try_status_).error(); \
  } while (0)

// Coroutine forms of CVCLI_TRY / CVCLI_TRY_STATUS: `co_return` the error of `expr`.
#define CVCLI_CO_TRY(decl, expr)                                          \
  auto CORVANE_CONCAT(cvcli_co_try_, __LINE__) = (expr);                  \
  if (!CORVANE_CONCAT(cvcli_co_try_, __LINE__))                           \
    co_return std::move(CORVANE_CONCAT(cvcli_co_try_, __LINE__)).error(); \
  decl = std::move(*CORVANE_CONCAT(cvcli_co_try_, __LINE__))

#define CVCLI_CO_TRY_STATUS(expr)                                                 \
  do {                                                                            \
    auto cvcli_co_try_status_ = (expr);                                           \
    if (!cvcli_co_try_status_) co_return std::move(cvcli_co_try_status_).error(); \
  } while (0)
