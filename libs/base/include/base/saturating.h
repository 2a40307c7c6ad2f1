// Counters that stop at their largest value instead of wrapping around.
#pragma once

#include <concepts>
#include <limits>

namespace corvane {

// a + b, or the largest value of T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
  return std::numeric_limits<T>::max() - a < b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// value + 1, or value itself when it is already the largest value of T.
template <std::unsigned_integral T>
constexpr T saturating_increment(T value) noexcept {
  return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

}  // namespace corvane
