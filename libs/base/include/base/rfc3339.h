// Date-time texts in RFC 3339 form, always written in UTC.
//
// Writers choose the fraction of a second and how the zero offset is written:
//   format_rfc3339(t, Rfc3339Fraction::kMicros, Rfc3339Zone::kZ)  -> 2025-01-31T08:15:02.123456Z
//   format_rfc3339(t, Rfc3339Fraction::kAuto, Rfc3339Zone::kPlusZero)
//                                                     -> 2026-03-01T08:15:02.250+00:00
// kAuto leaves the fraction out when it is zero and otherwise writes 3, 6 or 9 digits, the
// fewest that hold the value exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

enum class Rfc3339Fraction { kNone, kMillis, kMicros, kNanos, kAuto };
enum class Rfc3339Zone { kZ, kPlusZero };

// An instant as whole Unix seconds and nanoseconds (0 to 999999999) after them; covers the years
// 0000 to 9999 that the text form can hold.
struct UtcInstant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanoseconds = 0;

  static UtcInstant from(std::chrono::system_clock::time_point time);
  static UtcInstant now() { return from(std::chrono::system_clock::now()); }
  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

std::string format_rfc3339(UtcInstant instant, Rfc3339Fraction fraction, Rfc3339Zone zone);
std::string format_rfc3339(std::chrono::system_clock::time_point time, Rfc3339Fraction fraction,
                           Rfc3339Zone zone);

// The current time for log lines: six fractional digits and "Z".
std::string rfc3339_now_micros_z();

// Reads an RFC 3339 date-time and converts it to UTC. Accepted beyond the strict form: "t" or
// one blank between date and time, the zone "z" or "UTC" in any letter case, white space after
// the text. The offset must be below 24 hours. A leap second (60) reads as the next second.
// Errors: "premature end of input", "input contains invalid characters", "trailing input",
// "input is out of range".
Result<UtcInstant> parse_rfc3339(std::string_view text);

}  // namespace corvane
