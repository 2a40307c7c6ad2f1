// Errors as values.
//
// `Error` carries a message and, for failures that came from the operating system, the
// Windows-numbered error code that callers branch on (2 not found, 5 access denied, 32 sharing
// violation, ...). Context is chained in front of the cause as "context: cause".
// `Result<T>` holds either a value or an `Error`; exceptions never cross component boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<int> os_code = std::nullopt)
      : message_(std::move(message)), os_code_(os_code) {}

  // A system failure rendered as "<system text> (os error N)".
  static Error os(int code, std::string_view system_text) {
    std::string text(system_text);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return Error(std::move(text), code);
  }

  const std::string& message() const noexcept { return message_; }
  std::optional<int> os_code() const noexcept { return os_code_; }
  bool is_os(int code) const noexcept { return os_code_ == code; }

  // "context: cause"; the operating-system code stays with the error.
  Error context(std::string_view context) const& {
    return Error(std::string(context) + ": " + message_, os_code_);
  }
  Error context(std::string_view context) && {
    message_.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<int> os_code_;
};

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}  // NOLINT(google-explicit-constructor)
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result> && !std::is_same_v<std::remove_cvref_t<U>, T>)
      Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}         // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  // Prefixes the error (if any) with "context: ".
  Result context(std::string_view context) && {
    if (!ok()) return std::move(*this).error().context(context);
    return std::move(*this);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }
  Result context(std::string_view context) && {
    if (!ok()) return std::move(*error_).context(context);
    return {};
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() {
  return {};
}

}  // namespace corvane

#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)

// CORVANE_TRY(auto x, expr): evaluates expr (a Result); returns its error from the enclosing
// function, or binds its value to the declaration on the left.
#define CORVANE_TRY(decl, expr)                                       \
  auto CORVANE_CONCAT(corvane_try_, __LINE__) = (expr);               \
  if (!CORVANE_CONCAT(corvane_try_, __LINE__))                        \
    return std::move(CORVANE_CONCAT(corvane_try_, __LINE__)).error(); \
  decl = std::move(*CORVANE_CONCAT(corvane_try_, __LINE__))

// CORVANE_TRY_STATUS(expr): returns the error of a Status-like result, if any.
#define CORVANE_TRY_STATUS(expr)                                             \
  do {                                                                       \
    auto corvane_try_status_ = (expr);                                       \
    if (!corvane_try_status_) return std::move(corvane_try_status_).error(); \
  } while (0)
