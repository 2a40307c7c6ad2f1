/*
 * Writes a duration in the largest of s, ms, µs and ns that leaves a whole part of at least 1,
 * with an exact fraction and no rounding.
 */
#include "base/duration_text.h"

#include <cstdint>

namespace corvane {
namespace {

// Integer part, then the fraction of `rest` over `unit` without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, std::uint64_t unit, const char* suffix) {
  std::string text = std::to_string(whole);
  if (rest != 0) {
    std::string digits;
    // Stopping once `rest` is 0 drops trailing zeros but keeps leading ones: 1'050'000 ns has rest
    // 50'000, giving '0', then '5', so "1.05ms".
    for (std::uint64_t scale = unit / 10; scale > 0 && rest != 0; scale /= 10) {
      digits += static_cast<char>('0' + rest / scale);
      rest %= scale;
    }
    text += '.';
    text += digits;
  }
  return text + suffix;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto count = duration.count();
  // A negative duration reads as "0ns".
  const std::uint64_t ns = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace corvane
