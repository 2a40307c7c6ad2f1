/*
 * Turns instants into RFC 3339 text and back. An instant is whole seconds since the Unix epoch
 * plus nanoseconds that count forward from that second, also before 1970. Formatting uses flooring
 * division to split the seconds into a day number and a second of the day, and chrono makes the
 * date from the day number. Parsing moves one Reader over the text from left to right and gives up
 * at the first failure. The date and time fields are range-checked only once the whole text has
 * been read, so a text of the wrong shape is reported as such first.
 */
#include "base/rfc3339.h"

#include <cctype>

#include <fmt/format.h>

namespace corvane {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity, while C++ division truncates toward zero. With a positive
// divisor the remainder a - q * b then lies in 0 to b - 1: for -1 and 86400 the quotient is -1 and
// the remainder 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Parser over the text with chrono-style failure texts.
class Reader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Does not check for the end; callers test at_end() first.
  char peek() const { return text_[pos_]; }

  // Reads exactly `count` ASCII digits, so a sign or a blank fails. The callers ask for two or
  // four digits, which cannot overflow an int.
  Result<int> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at_end()) return short_error();
      const char c = text_[pos_];
      if (c < '0' || c > '9') return invalid_error();
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  Status expect(char c) {
    if (at_end()) return short_error();
    if (text_[pos_] != c) return invalid_error();
    ++pos_;
    return {};
  }

  std::string_view rest() const { return text_.substr(pos_); }
  // Callers skip only characters they have already seen. Moving past the end would make the substr
  // in rest() throw.
  void advance(std::size_t n) { pos_ += n; }

  static Error short_error() { return Error("premature end of input"); }
  static Error invalid_error() { return Error("input contains invalid characters"); }
  static Error range_error() { return Error("input is out of range"); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes above 0x7f must go through
    // unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

UtcInstant UtcInstant::from(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Flooring keeps the nanosecond part in 0 to 999'999'999: one nanosecond before the epoch
  // becomes second -1 with 999'999'999 ns.
  const std::int64_t seconds = floor_div(ns, 1'000'000'000);
  return UtcInstant{seconds, static_cast<std::uint32_t>(ns - seconds * 1'000'000'000)};
}

std::string format_rfc3339(UtcInstant instant, Rfc3339Fraction fraction, Rfc3339Zone zone) {
  // Second -1 falls on day -1 at second 86399, which prints as 1969-12-31T23:59:59.
  const std::int64_t day_number = floor_div(instant.unix_seconds, kSecondsPerDay);
  const std::int64_t second_of_day = instant.unix_seconds - day_number * kSecondsPerDay;
  const std::chrono::year_month_day date{sys_days{days{day_number}}};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 second_of_day / 3600, (second_of_day / 60) % 60, second_of_day % 60);
  const std::uint32_t ns = instant.nanoseconds;
  switch (fraction) {
    case Rfc3339Fraction::kNone:
      break;
    case Rfc3339Fraction::kMillis:
      // Fractions are cut, not rounded, so 999'999'999 ns prints as ".999" and never has to carry
      // into the seconds already written.
      text += fmt::format(".{:03}", ns / 1'000'000);
      break;
    case Rfc3339Fraction::kMicros:
      text += fmt::format(".{:06}", ns / 1'000);
      break;
    case Rfc3339Fraction::kNanos:
      text += fmt::format(".{:09}", ns);
      break;
    case Rfc3339Fraction::kAuto:
      // Takes the shortest of no, three, six or nine digits that loses nothing: 500'000'000 ns
      // gives ".500", 1'000 gives ".000001" and 1'500 gives ".000001500".
      if (ns == 0) break;
      if (ns % 1'000'000 == 0) {
        text += fmt::format(".{:03}", ns / 1'000'000);
      } else if (ns % 1'000 == 0) {
        text += fmt::format(".{:06}", ns / 1'000);
      } else {
        text += fmt::format(".{:09}", ns);
      }
      break;
  }
  // The zone only picks the spelling; the time is UTC in both cases.
  text += zone == Rfc3339Zone::kZ ? "Z" : "+00:00";
  return text;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time, Rfc3339Fraction fraction,
                           Rfc3339Zone zone) {
  return format_rfc3339(UtcInstant::from(time), fraction, zone);
}

std::string rfc3339_now_micros_z() {
  return format_rfc3339(UtcInstant::now(), Rfc3339Fraction::kMicros, Rfc3339Zone::kZ);
}

Result<UtcInstant> parse_rfc3339(std::string_view text) {
  Reader in(text);
  CORVANE_TRY(const int year, in.digits(4));
  CORVANE_TRY_STATUS(in.expect('-'));
  CORVANE_TRY(const int month, in.digits(2));
  CORVANE_TRY_STATUS(in.expect('-'));
  CORVANE_TRY(const int day, in.digits(2));
  if (in.at_end()) return Reader::short_error();
  // A lower-case "t" or a blank may also stand between date and time.
  if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ') return Reader::invalid_error();
  in.advance(1);
  CORVANE_TRY(const int hour, in.digits(2));
  CORVANE_TRY_STATUS(in.expect(':'));
  CORVANE_TRY(const int minute, in.digits(2));
  CORVANE_TRY_STATUS(in.expect(':'));
  CORVANE_TRY(const int second, in.digits(2));

  std::uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.advance(1);
    int count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Digits after the ninth are read but dropped, which keeps the value within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++count;
      in.advance(1);
    }
    if (count == 0) return in.at_end() ? Reader::short_error() : Reader::invalid_error();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  if (in.at_end()) return Reader::short_error();
  std::int64_t offset_seconds = 0;
  const char zone = in.peek();
  if (zone == 'Z' || zone == 'z') {
    in.advance(1);
  } else if (in.rest().size() >= 3 && iequals(in.rest().substr(0, 3), "UTC")) {
    in.advance(3);
  } else if (zone == '+' || zone == '-') {
    in.advance(1);
    CORVANE_TRY(const int offset_hours, in.digits(2));
    CORVANE_TRY_STATUS(in.expect(':'));
    CORVANE_TRY(const int offset_minutes, in.digits(2));
    if (offset_hours > 23 || offset_minutes > 59) return Reader::range_error();
    // The offset is local time minus UTC and is subtracted below: 12:00+02:00 gives 7200 seconds
    // and so 10:00 UTC.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (zone == '-' ? -1 : 1);
  } else {
    return Reader::invalid_error();
  }
  for (const char c : in.rest()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      return Error("trailing input");
    }
  }

  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // The chrono types take any number, so ok() is what refuses month 13 or 30 February, and it must
  // come before the conversion to sys_days. Second 60 is let through for leap seconds and counts
  // as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return Reader::range_error();
  const std::int64_t day_number = sys_days{date}.time_since_epoch().count();
  const std::int64_t seconds =
      day_number * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcInstant{seconds, nanos};
}

}  // namespace corvane
