/*
 * Parses TOML text into a flat tree and reads values from it on demand. `parse_toml` checks size
 * and encoding, then `Parser` walks the text once, adding nodes and table members to a `Document`.
 * A scalar is checked in full during that walk, but only its kind and its place in the text are
 * stored. The `Document` accessors later run the same scanners over the same stretch to get the
 * value, so a change to a scanner affects both passes. Faults travel as exceptions inside the
 * parser and leave as returned values.
 */
#include "toml_document.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/utf8.h"

namespace corvane::cvcli::toml {
namespace {

// Table flags.
constexpr std::uint8_t kDefined = 1;   // by a table header or an inline table
// A later header may define such a table once: `[a.b]` makes `a` implicit, and a following `[a]`
// then turns it into a defined one.
constexpr std::uint8_t kImplicit = 2;  // created as a parent of a table header
// Later dotted keys may extend it and headers may pass through it, but no header may define it:
// after `a.b = 1`, `[a.c]` is accepted and `[a]` is a duplicate.
constexpr std::uint8_t kDotted = 4;    // created by a dotted key
// Added to dotted tables as well once the inline table around them is closed; see `seal`.
constexpr std::uint8_t kInline = 8;    // an inline table: closed to any later addition
// Array flags.
constexpr std::uint8_t kOfTables = 16;  // made by [[header]]; other arrays cannot be appended to

// Texts longer than this cannot be addressed by the tree's 32-bit offsets.
constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() / 2;

// Carries a fault out of any depth of the recursive parser to `parse_toml`, which catches it and
// returns the fault.
struct Thrown {
  SyntaxFault fault;
};

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The character must already have passed `is_hex_digit`; anything else gives a meaningless number.
// 'b' and 'B' both give 11.
int digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The character at `at` for a message: printable ASCII quoted, others by name or code.
std::string describe(std::string_view text, std::size_t at) {
  // Callers may pass a position at the end, so this test has to come before the character is read.
  if (at >= text.size()) return "the end of the text";
  const char c = text[at];
  if (c == '\n') return "a line feed";
  if (c == '\r') return "a carriage return";
  if (c == '\t') return "a tab";
  if (c == ' ') return "a space";
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    return std::string("control character 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
  }
  return std::string("'") + c + "'";
}

// One stretch of text scanned as a string of one of the four kinds; decodes it into `out` when
// given. Used while reading (faults thrown) and when a value is asked for (the text is then known
// to be valid).
class StringScanner {
 public:
  // `at` must be the position of the opening quote, since `scan` takes the kind of string from
  // that character.
  StringScanner(std::string_view text, std::size_t at) : text_(text), at_(at) {}

  // Reads the string that starts at the scanner's position; answers the position after it.
  std::size_t scan(std::string* out) {
    const char quote = text_[at_];
    // Two quotes followed by something else do not match, so "" is read as an empty one-line
    // string and not as the start of a multi-line one.
    const bool multi_line = text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    const bool basic = quote == '"';
    at_ += multi_line ? 3 : 1;
    if (multi_line) {
      // A line break right after the opening delimiter is not part of the string.
      if (text_.substr(at_, 1) == "\n") {
        at_ += 1;
      } else if (text_.substr(at_, 2) == "\r\n") {
        at_ += 2;
      }
    }
    for (;;) {
      if (at_ >= text_.size()) fail(at_, "the string is not closed");
      const char c = text_[at_];
      if (c == quote) {
        // The position after the string is returned and `at_` stays on the closing quote, so
        // callers must use the answer.
        if (!multi_line) return at_ + 1;
        std::size_t run = 0;
        while (at_ + run < text_.size() && text_[at_ + run] == quote) ++run;
        // A run of four quotes is one quote of content plus the delimiter, and five is two plus
        // the delimiter. Runs of one or two are plain content and are handled below.
        if (run >= 3) {
          // Up to two quotes just before the closing delimiter belong to the string.
          if (run > 5) fail(at_ + 5, "too many quotation marks at the end of the string");
          if (out != nullptr) out->append(run - 3, quote);
          return at_ + run;
        }
        if (out != nullptr) out->append(run, quote);
        at_ += run;
        continue;
      }
      // Only double-quoted strings have escapes; in a single-quoted one the backslash falls
      // through to the ordinary characters.
      if (c == '\\' && basic) {
        escape(out, multi_line);
        continue;
      }
      // A carriage return without a line feed does not match and is refused as a control character
      // below.
      if (c == '\n' || (c == '\r' && text_.substr(at_, 2) == "\r\n")) {
        if (!multi_line) fail(at_, "a line break inside a one-line string");
        const std::size_t length = c == '\n' ? 1 : 2;
        if (out != nullptr) out->append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        fail(at_, describe(text_, at_) + " inside a string");
      }
      // A run of ordinary characters at once.
      std::size_t end = at_ + 1;
      // The search starts one past the current character, so each round moves on even when that
      // character is a backslash in a literal string, which also ends a run.
      while (end < text_.size()) {
        const char d = text_[end];
        if (d == quote || d == '\\' || d == '\n' || d == '\r' || d == 0x7F ||
            (static_cast<unsigned char>(d) < 0x20 && d != '\t')) {
          break;
        }
        ++end;
      }
      if (out != nullptr) out->append(text_.substr(at_, end - at_));
      at_ = end;
    }
  }

  std::size_t position() const { return at_; }

 private:
  // The span is one byte wide, and empty when the fault is at the end of the text.
  [[noreturn]] void fail(std::size_t at, std::string detail) const {
    throw Thrown{{"Error while parsing string: " + detail, {at, std::min(at + 1, text_.size())}}};
  }

  // Enters with `at_` on the backslash and leaves it just after the escape. Most faults are
  // reported at the backslash, so its position is saved first.
  void escape(std::string* out, bool multi_line) {
    const std::size_t backslash = at_;
    ++at_;
    if (at_ >= text_.size()) fail(backslash, "the string is not closed");
    const char kind = text_[at_];
    if (multi_line && (kind == ' ' || kind == '\t' || kind == '\n' || kind == '\r')) {
      // A line-ending backslash: white space up to the line break, then every white space and
      // line break after it, are left out.
      std::size_t i = at_;
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) ++i;
      // Spaces after the backslash are accepted only if a line break follows them; a backslash, a
      // space and then a letter is a fault.
      if (!(i < text_.size() && (text_[i] == '\n' || text_.substr(i, 2) == "\r\n"))) {
        fail(backslash, "a backslash followed by white space must end the line");
      }
      while (i < text_.size() &&
             (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_.substr(i, 2) == "\r\n")) {
        // The loop condition lets a carriage return through only as half of "\r\n", so skipping
        // two bytes cannot pass over anything else.
        i += text_[i] == '\r' ? 2 : 1;
      }
      at_ = i;
      return;
    }
    // From here `at_` is past the escape letter, which is where `code_point` expects its first
    // digit. The default case therefore looks back by one to describe the letter.
    ++at_;
    char simple = 0;
    switch (kind) {
      case 'b':
        simple = '\b';
        break;
      case 't':
        simple = '\t';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'r':
        simple = '\r';
        break;
      case 'e':
        simple = '\x1B';
        break;
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case 'x':
        return code_point(out, 2, backslash);
      case 'u':
        return code_point(out, 4, backslash);
      case 'U':
        return code_point(out, 8, backslash);
      default:
        fail(backslash,
             "unknown escape sequence \\" + (at_ - 1 < text_.size() ? describe(text_, at_ - 1) : ""));
    }
    if (out != nullptr) *out += simple;
  }

  void code_point(std::string* out, std::size_t digits, std::size_t backslash) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      if (at_ >= text_.size() || !is_hex_digit(text_[at_])) {
        fail(backslash, "an escape needs " + std::to_string(digits) + " hexadecimal digits");
      }
      value = value * 16 + static_cast<std::uint32_t>(digit_value(text_[at_]));
      ++at_;
    }
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form; refusing them keeps decoded
    // strings valid.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      fail(backslash, "the escape is not a Unicode scalar value");
    }
    if (out != nullptr) append_utf8(value, *out);
  }

  std::string_view text_;
  std::size_t at_;
};

// A date, a time, or both, as written; checked by `read_date_time`.
struct DateTimeParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::string fraction;  // digits after the point, without trailing zeros, at most nine
  bool has_date = false, has_time = false, has_offset = false;
  // Signed: "+05:30" is 330 and "-05:30" is -330. It is zero both for UTC and for no offset at
  // all, so `has_offset` has to be checked to tell them apart.
  int offset_minutes = 0;
};

// 2000 and 2024 are leap years, 1900 is not.
bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table; `read_date_time` tests the month before it
// calls this.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// Reads `count` digits at `at`; nothing when they are not all there.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Comes before the loop, so callers may ask for digits past the end and simply get nothing.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The whole token as a local date, local time, local or offset date-time; nothing when it is
// none of them.
std::optional<DateTimeParts> read_date_time(std::string_view token) {
  DateTimeParts parts;
  std::size_t at = 0;
  // The length test guards the two index reads. A time such as "07:32:00.123" is long enough but
  // has no hyphens there, so it is not taken for a date.
  const auto date_ahead = [&] { return token.size() >= 10 && token[4] == '-' && token[7] == '-'; };
  if (date_ahead()) {
    const auto year = digits(token, 0, 4), month = digits(token, 5, 2), day = digits(token, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    // The tests run left to right, so the month is known to be in range when the day limit is
    // looked up. 2023-02-29 is refused here.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    parts.year = *year;
    parts.month = *month;
    parts.day = *day;
    parts.has_date = true;
    at = 10;
    if (at == token.size()) return parts;
    if (token[at] != 'T' && token[at] != 't' && token[at] != ' ') return std::nullopt;
    ++at;
  }
  // The minute is read three places on, over the colon. If both reads succeed the token reaches
  // past the colon, so testing it afterwards stays in bounds.
  const auto hour = digits(token, at, 2), minute = digits(token, at + 3, 2);
  if (!hour || !minute || token.size() < at + 5 || token[at + 2] != ':') return std::nullopt;
  if (*hour > 23 || *minute > 59) return std::nullopt;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.has_time = true;
  at += 5;
  // Seconds may be left out: "07:32" is accepted and keeps the default of zero. A second of 60 is
  // refused.
  if (at < token.size() && token[at] == ':') {
    const auto second = digits(token, at + 1, 2);
    if (!second || *second > 59) return std::nullopt;
    parts.second = *second;
    at += 3;
    if (at < token.size() && token[at] == '.') {
      ++at;
      const std::size_t start = at;
      while (at < token.size() && is_digit(token[at])) ++at;
      if (at == start) return std::nullopt;
      // Digits after the ninth are cut, not rounded, and the trailing zeros then go: ".1200" is
      // kept as "12" and ".000" as an empty fraction.
      parts.fraction = std::string(token.substr(start, std::min<std::size_t>(at - start, 9)));
      while (!parts.fraction.empty() && parts.fraction.back() == '0') parts.fraction.pop_back();
    }
  }
  if (at == token.size()) return parts;
  if (!parts.has_date) return std::nullopt;  // a time of day takes no offset
  if ((token[at] == 'Z' || token[at] == 'z') && at + 1 == token.size()) {
    parts.has_offset = true;
    return parts;
  }
  // The offset must fill exactly the last six characters, so anything after it makes the whole
  // token fail.
  if ((token[at] == '+' || token[at] == '-') && at + 6 == token.size() && token[at + 3] == ':') {
    const auto hours = digits(token, at + 1, 2), minutes = digits(token, at + 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    parts.has_offset = true;
    // "-08:00" gives (8 * 60 + 0) * -1 = -480.
    parts.offset_minutes = (*hours * 60 + *minutes) * (token[at] == '-' ? -1 : 1);
    return parts;
  }
  return std::nullopt;
}

// Holds for 0 to 99; a larger value would run past the digit characters.
std::string two_digits(int value) {
  return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Digits with single underscores between them, each digit passing `is_digit_of`; the digits
// without the underscores, or nothing.
template <typename DigitTest>
std::optional<std::string> digit_run(std::string_view text, DigitTest is_digit_of) {
  // Refusing an underscore at the front also makes the look back at `text[i - 1]` below valid.
  // "1_000" gives "1000", while "_1", "1_" and "1__0" give nothing.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      if (text[i - 1] == '_') return std::nullopt;
      continue;
    }
    if (!is_digit_of(text[i])) return std::nullopt;
    out += text[i];
  }
  return out;
}

// `none` is the answer for a token that is not a number; it is not an error by itself, and the
// caller decides what to report.
enum class NumberKind { none, integer, floating };

// `overflowed` is set together with the integer kind, so it must be looked at before `kind`. Only
// the value field that matches the kind is filled; the other stays zero.
struct Number {
  NumberKind kind = NumberKind::none;
  bool overflowed = false;
  std::int64_t integer = 0;
  double floating = 0;
};

// The token as a TOML integer or float.
Number read_number(std::string_view token) {
  Number number;
  const bool has_sign = !token.empty() && (token.front() == '+' || token.front() == '-');
  const bool negative = has_sign && token.front() == '-';
  // The sign is cut off once here, so the forms below can be matched without it.
  const std::string_view body = has_sign ? token.substr(1) : token;
  if (body == "inf" || body == "nan") {
    number.kind = NumberKind::floating;
    number.floating =
        body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (negative) number.floating = -number.floating;
    return number;
  }
  // Prefixed integers: hexadecimal, octal, binary; never signed.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    if (has_sign) return number;
    const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    const auto run = digit_run(body.substr(2), [base](char c) {
      return base == 16 ? is_hex_digit(c) : (c >= '0' && c < static_cast<char>('0' + base));
    });
    if (!run) return number;
    number.kind = NumberKind::integer;
    std::uint64_t value = 0;
    for (char c : *run) {
      const auto digit = static_cast<std::uint64_t>(digit_value(c));
      // Tests before multiplying, so the value never wraps. For hexadecimal, 7FFFFFFFFFFFFFFF
      // passes, while a value of 800000000000000 is already too large to take a sixteenth digit.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / base) {
        number.overflowed = true;
        return number;
      }
      value = value * base + digit;
    }
    number.integer = static_cast<std::int64_t>(value);
    return number;
  }
  // Decimal: an integer part without leading zeros, then a fraction and/or an exponent for a float.
  const std::size_t point = body.find('.');
  const std::size_t exponent = body.find_first_of("eE");
  // A position that was not found is the largest possible number, so the minimum picks whichever
  // mark comes first, or the whole body when there is neither. "1.5e3" gives "1".
  const std::string_view whole = body.substr(0, std::min(point, exponent));
  const auto whole_digits = digit_run(whole, is_digit);
  // A lone "0" is allowed, also in front of a fraction as in "0.5"; "007" is not a number.
  if (!whole_digits || (whole_digits->size() > 1 && whole_digits->front() == '0')) return number;
  if (point == std::string_view::npos && exponent == std::string_view::npos) {
    number.kind = NumberKind::integer;
    std::uint64_t value = 0;
    // A negative number may go one further, so that -9223372036854775808 can be read.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    for (char c : *whole_digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (limit - digit) / 10) {
        number.overflowed = true;
        return number;
      }
      value = value * 10 + digit;
    }
    // The negation is done on the unsigned value, because the lowest integer has no positive
    // counterpart in the signed type. For it, 0 - 2^63 is again 2^63 unsigned, which converts to
    // the minimum.
    number.integer = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return number;
  }
  // Rebuilt without underscores or a leading plus, neither of which `std::from_chars` accepts:
  // "+1_000.5" becomes "1000.5".
  std::string cleaned = (negative ? "-" : "") + *whole_digits;
  if (point != std::string_view::npos) {
    // A point inside the exponent, as in "1e2.5", is not a number.
    if (exponent != std::string_view::npos && exponent < point) return number;
    // For "6.25e3" the point is at 1 and the exponent at 4, so 4 - 1 - 1 = 2 characters are taken,
    // "25". An empty part, as in "1.", fails in `digit_run`.
    const auto fraction =
        digit_run(body.substr(point + 1, exponent == std::string_view::npos ? std::string_view::npos
                                                                            : exponent - point - 1),
                  is_digit);
    if (!fraction) return number;
    cleaned += "." + *fraction;
  }
  if (exponent != std::string_view::npos) {
    std::string_view rest = body.substr(exponent + 1);
    std::string sign;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      sign = rest.front();
      rest.remove_prefix(1);
    }
    // Unlike the integer part, the exponent may have leading zeros: "1e06" is accepted.
    const auto exponent_digits = digit_run(rest, is_digit);
    if (!exponent_digits) return number;
    cleaned += "e" + sign + *exponent_digits;
  }
  double value = 0;
  const auto parsed = std::from_chars(cleaned.data(), cleaned.data() + cleaned.size(), value);
  if (parsed.ptr != cleaned.data() + cleaned.size()) return number;
  number.kind = NumberKind::floating;
  if (parsed.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: its infinity, or a zero when too small.
    const bool huge = cleaned.find("e-") == std::string::npos;
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  }
  number.floating = value;
  return number;
}

}  // namespace

// Reads the text into a `Document`; faults are thrown as `Thrown` and answered at the edge.
class Parser {
 public:
  Parser(std::string_view text, Document& document) : text_(text), doc_(document) {}

  void run() {
    doc_.text_ = text_;
    // Must be the first node, so that it gets id 0. The root is never an element of an array,
    // which leaves 0 free to mean "none" in the `first` and `next` links of arrays.
    new_node(Kind::table, 0, 0, kDefined);  // the root
    while (at_ < text_.size()) {
      skip_blanks();
      if (at_ >= text_.size()) break;
      const char c = text_[at_];
      if (c == '#' || c == '\n' || c == '\r') {
        end_of_line("line");
        continue;
      }
      if (c == '[') {
        // Changes `current_table_`, so the pairs on the following lines go into the table this
        // header names.
        header();
      } else {
        keyval(current_table_, 0, "key-value pair");
      }
      // A header or pair must be alone on its line apart from blanks and a comment; `a = 1 b = 2`
      // fails at the `b`.
      skip_blanks();
      end_of_line(c == '[' ? "table header" : "key-value pair");
    }
  }

 private:
  using NodeId = Document::NodeId;

  // Holds offsets and not views, because the store of decoded keys may move in memory while more
  // keys are added to it.
  struct KeyPart {
    std::uint32_t begin = 0;  // the key's text: in the text, or in the decoded keys
    std::uint32_t size = 0;
    bool decoded = false;
    Span span;  // where it is written
  };

  [[noreturn]] void fail(std::string_view what, std::string detail, std::size_t at) const {
    throw Thrown{{"Error while parsing " + std::string(what) + ": " + detail, {at, char_end(at)}}};
  }
  [[noreturn]] void unexpected(std::string_view what, std::string_view wanted, std::size_t at) const {
    // A byte of 0x80 or above belongs to a multi-byte character, which `describe` would show as a
    // broken single byte, so it gets its own message and a span over the whole character.
    if (at < text_.size() && static_cast<unsigned char>(text_[at]) >= 0x80) {
      throw Thrown{
          {"invalid character outside a string or comment: only ASCII is allowed here", {at, char_end(at)}}};
    }
    fail(what, "expected " + std::string(wanted) + ", saw " + describe(text_, at), at);
  }
  [[noreturn]] static void duplicate(Span span) { throw Thrown{{"duplicate key", span}}; }

  // The end of the character that starts at `at` (a whole UTF-8 sequence).
  std::size_t char_end(std::size_t at) const {
    if (at >= text_.size()) return at;
    std::size_t end = at + 1;
    while (end < text_.size() && end - at < 4 && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80)
      ++end;
    return end;
  }

  // False at the end of the text, so callers need no bounds check of their own.
  bool at_char(char c) const { return at_ < text_.size() && text_[at_] == c; }

  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }

  void skip_comment() {
    // `#` up to the line end; control characters other than tab are not allowed in it.
    ++at_;
    while (at_ < text_.size() && text_[at_] != '\n') {
      const char c = text_[at_];
      // The line break is left for the caller to consume. A carriage return on its own does not
      // stop the comment and is refused as a control character.
      if (c == '\r' && text_.substr(at_, 2) == "\r\n") break;
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        fail("comment", describe(text_, at_) + " inside a comment", at_);
      }
      ++at_;
    }
  }

  // A comment, then the line break (or the end of the text).
  void end_of_line(std::string_view what) {
    if (at_char('#')) skip_comment();
    // The end of the text counts as a line end, so the last line needs no break.
    if (at_ >= text_.size()) return;
    if (text_[at_] == '\n') {
      ++at_;
      return;
    }
    if (text_.substr(at_, 2) == "\r\n") {
      at_ += 2;
      return;
    }
    unexpected(what, "a line end or a comment", at_);
  }

  // White space, line breaks and comments (inside arrays and, since TOML 1.1, inline tables).
  void skip_space_and_comments() {
    for (;;) {
      skip_blanks();
      if (at_char('#')) skip_comment();
      if (at_char('\n')) {
        ++at_;
      } else if (text_.substr(at_, 2) == "\r\n") {
        at_ += 2;
      } else {
        // Reached when no line break follows; the caller then tests the character at `at_`, which
        // may also be the end of the text.
        return;
      }
    }
  }

  // Appends a node and answers its index as the id. The offsets fit 32 bits because `parse_toml`
  // limits the text size.
  NodeId new_node(Kind kind, std::size_t begin, std::size_t end, std::uint8_t flags = 0) {
    Document::Node node;
    node.kind = kind;
    node.begin = static_cast<std::uint32_t>(begin);
    node.end = static_cast<std::uint32_t>(end);
    node.flags = flags;
    doc_.nodes_.push_back(node);
    return static_cast<NodeId>(doc_.nodes_.size() - 1);
  }

  // The reference is good only until the next `new_node`, which may move the nodes. Look the node
  // up again after parsing a nested value.
  Document::Node& node(NodeId id) { return doc_.nodes_[id]; }

  // -- keys ---------------------------------------------------------------------------------

  std::vector<KeyPart> key(std::string_view what) {
    // Splits a dotted key into its parts, with blanks allowed around the dots: `a . "b.c"` gives
    // two parts, `a` and `b.c`. At least one part is returned, since a missing key is a fault.
    std::vector<KeyPart> parts;
    for (;;) {
      skip_blanks();
      parts.push_back(simple_key(what));
      skip_blanks();
      if (!at_char('.')) return parts;
      ++at_;
    }
  }

  KeyPart simple_key(std::string_view what) {
    KeyPart part;
    const std::size_t start = at_;
    if (at_char('"') || at_char('\'')) {
      if (text_.substr(at_, 3) == "\"\"\"" || text_.substr(at_, 3) == "'''") {
        fail(what, "a key cannot be a multi-line string", at_);
      }
      std::string decoded;
      StringScanner scanner(text_, at_);
      at_ = scanner.scan(&decoded);
      part.span = {start, at_};
      // Equal length and content mean that there were no escapes, so the key can point into the
      // text. `"a\tb"` written with an escape has four characters between the quotes but decodes
      // to three, so its decoded form is stored apart.
      if (decoded.size() == at_ - start - 2 && decoded == text_.substr(start + 1, decoded.size())) {
        part.begin = static_cast<std::uint32_t>(start + 1);  // as written: kept in the text
        part.size = static_cast<std::uint32_t>(decoded.size());
      } else {
        part.begin = static_cast<std::uint32_t>(doc_.decoded_keys_.size());
        part.size = static_cast<std::uint32_t>(decoded.size());
        part.decoded = true;
        doc_.decoded_keys_ += decoded;
      }
      return part;
    }
    while (at_ < text_.size() && is_bare_key_char(text_[at_])) ++at_;
    if (at_ == start) unexpected(what, "a bare key or a quoted key", at_);
    part.begin = static_cast<std::uint32_t>(start);
    part.size = static_cast<std::uint32_t>(at_ - start);
    part.span = {start, at_};
    return part;
  }

  // A view of a decoded key lasts only until another one is stored, so use it at once.
  std::string_view key_text(const KeyPart& part) const {
    return part.decoded ? std::string_view(doc_.decoded_keys_).substr(part.begin, part.size)
                        : text_.substr(part.begin, part.size);
  }

  // -- members of tables: a hash index over (table, key) --------------------------------------

  static std::size_t hash_of(NodeId table, std::string_view key) {
    // The table id is mixed in so that the same key in many tables, such as "name" in each element
    // of an array of tables, does not land in one slot.
    return std::hash<std::string_view>{}(key) ^ (static_cast<std::size_t>(table) * 0x9E3779B97F4A7C15ull);
  }

  // The value of `key` in `table`, or nothing.
  std::optional<NodeId> find(NodeId table, std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    // The slot count is a power of two, which lets the mask stand in for a remainder.
    const std::size_t mask = slots_.size() - 1;
    // Ends at the first free slot. There is one, because the index is kept at most half full, and
    // entries are never removed, so a free slot proves the key absent.
    for (std::size_t slot = hash_of(table, key) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
      const Document::Member& member = doc_.members_[slots_[slot] - 1];
      // Different pairs can share a slot, so both the table and the key text are compared.
      if (member.table == table && doc_.key_of(member) == key) return member.node;
    }
    return std::nullopt;
  }

  // Puts the member at the front of the table's list and enters it in the index. It does not look
  // for an existing key: callers must have called `find` first.
  void add_member(NodeId table, const KeyPart& key, NodeId value) {
    Document::Member member;
    member.table = table;
    member.node = value;
    member.key_begin = key.begin;
    member.key_size = key.size;
    member.key_decoded = key.decoded;
    member.next = node(table).first;
    doc_.members_.push_back(member);
    // Taken after the append, so it is one more than the position; 0 stays free to mark the end of
    // a list and an empty slot.
    const auto index = static_cast<std::uint32_t>(doc_.members_.size());
    node(table).first = index;
    // Keeps at least two slots per member. The 33rd member needs 66, so 64 slots grow to 128, and
    // every member, the new one included, is placed again because the mask has changed.
    if (slots_.size() < 2 * doc_.members_.size()) {
      std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
      while (size < 2 * doc_.members_.size()) size *= 2;
      slots_.assign(size, 0);
      for (std::uint32_t i = 0; i < doc_.members_.size(); ++i) place(i + 1);
    } else {
      place(index);
    }
  }

  // Takes the member's number counted from one and puts it in the first free slot from its hash.
  // Without a free slot the search would not end, so the index must be grown beforehand.
  void place(std::uint32_t index) {
    const Document::Member& member = doc_.members_[index - 1];
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash_of(member.table, doc_.key_of(member)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = index;
  }

  // Used for arrays made by headers, whose elements arrive at separate places in the text.
  // `last_of_` finds the tail without walking the list and also tells `header` which table is the
  // latest.
  void append_element(NodeId array, NodeId element) {
    Document::Node& a = node(array);
    if (a.first == 0) {
      a.first = element;
    } else {
      node(last_of_[array]).next = element;
    }
    last_of_[array] = element;
  }

  // -- table headers --------------------------------------------------------------------------

  void header() {
    const std::size_t start = at_;
    // The two brackets must touch; with a space between them the second one is reported as a bad
    // key.
    const bool array = text_.substr(at_, 2) == "[[";
    at_ += array ? 2 : 1;
    const std::string_view what = array ? "array-of-tables header" : "table header";
    const std::vector<KeyPart> parts = key(what);
    if (!at_char(']')) unexpected(what, "']'", at_);
    ++at_;
    if (array) {
      if (!at_char(']')) unexpected(what, "']]'", at_);
      ++at_;
    }
    const Span span{start, at_};

    NodeId table = Document::kRoot;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = find(table, key_text(parts[i]));
      if (!found) {
        // A parent that does not exist yet is created as implicit: `[a.b.c]` makes `a` and `b`
        // this way, and each may still get its own header later.
        const NodeId created = new_node(Kind::table, span.begin, span.end, kImplicit);
        add_member(table, parts[i], created);
        table = created;
        continue;
      }
      const Document::Node& existing = node(*found);
      if (existing.kind == Kind::table && (existing.flags & kInline) == 0) {
        table = *found;
      } else if (existing.kind == Kind::array && (existing.flags & kOfTables) != 0) {
        // Goes on in the newest element: after a second `[[fruit]]`, `[fruit.color]` belongs to
        // that second fruit.
        table = last_of_[*found];
      } else {
        duplicate(span);
      }
    }
    const KeyPart& last = parts.back();
    const auto found = find(table, key_text(last));
    if (array) {
      NodeId list = 0;
      if (!found) {
        // The first `[[x]]` makes the array; each one, the first included, then adds a new table
        // and makes it current.
        list = new_node(Kind::array, span.begin, span.end, kOfTables);
        add_member(table, last, list);
      } else if (node(*found).kind == Kind::array && (node(*found).flags & kOfTables) != 0) {
        list = *found;
      } else {
        duplicate(span);
      }
      current_table_ = new_node(Kind::table, span.begin, span.end, kDefined);
      append_element(list, current_table_);
      return;
    }
    if (!found) {
      current_table_ = new_node(Kind::table, span.begin, span.end, kDefined);
      add_member(table, last, current_table_);
      return;
    }
    Document::Node& existing = node(*found);
    // Tests for exactly the implicit flag, so a table that was already defined, made by dotted
    // keys or written inline is refused, and so is any other value.
    if (existing.kind != Kind::table || existing.flags != kImplicit) duplicate(span);
    existing.flags = kDefined;  // a parent made before is now defined, once
    existing.begin = static_cast<std::uint32_t>(span.begin);
    existing.end = static_cast<std::uint32_t>(span.end);
    current_table_ = *found;
  }

  // -- key-value pairs ------------------------------------------------------------------------

  void keyval(NodeId table, int depth, std::string_view what) {
    // `table` is where the key starts; dotted parts move it down to the table that gets the value.
    const std::vector<KeyPart> parts = key(what);
    if (!at_char('=')) unexpected(what, "'=' after the key", at_);
    ++at_;
    // Only blanks are skipped, so the value must begin on the line of the equals sign.
    skip_blanks();
    // Dotted keys make (or go on in) tables of their own, never into one defined otherwise.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto found = find(table, key_text(parts[i]));
      if (!found) {
        const NodeId created = new_node(Kind::table, parts[i].span.begin, parts[i].span.end, kDotted);
        add_member(table, parts[i], created);
        table = created;
        continue;
      }
      const Document::Node& existing = node(*found);
      // Only an open dotted table may be extended: `a.b = 1` and then `a.c = 2` share `a`, but
      // `a.c = 2` is a duplicate when `a` came from a header or an inline table.
      if (existing.kind != Kind::table || (existing.flags & kDotted) == 0 ||
          (existing.flags & kInline) != 0) {
        duplicate(parts[i].span);
      }
      table = *found;
    }
    // Checked before the value is read, so a repeated key is reported at the key, ahead of any
    // fault in its value.
    if (find(table, key_text(parts.back()))) duplicate(parts.back().span);
    const NodeId value_node = value(depth);
    // Found again: the value may have added members, but never to this table.
    add_member(table, parts.back(), value_node);
  }

  // -- values ---------------------------------------------------------------------------------

  NodeId value(int depth) {
    if (at_ >= text_.size()) unexpected("value", "a value", at_);
    const std::size_t start = at_;
    const char c = text_[at_];
    if (c == '"' || c == '\'') {
      StringScanner scanner(text_, at_);
      // Only checks the string and finds its end; `string_value` decodes it when asked.
      at_ = scanner.scan(nullptr);
      return new_node(Kind::string, start, at_);
    }
    // Arrays and inline tables each add a level, and the values inside them get the raised depth.
    if (c == '[') return array(depth + 1);
    if (c == '{') return inline_table(depth + 1);
    // The look ahead refuses words that merely begin like a boolean, such as "trueish", which then
    // end in the fault at the bottom.
    if (text_.substr(at_, 4) == "true" && !continues_token(at_ + 4)) {
      at_ += 4;
      return new_node(Kind::boolean, start, at_);
    }
    if (text_.substr(at_, 5) == "false" && !continues_token(at_ + 5)) {
      at_ += 5;
      return new_node(Kind::boolean, start, at_);
    }
    // The letters 'i' and 'n' admit inf and nan; other words that start with them are turned down
    // by `number_or_date`.
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number_or_date(start);
    unexpected("value", "a value", at_);
  }

  bool continues_token(std::size_t at) const {
    return at < text_.size() && (is_bare_key_char(text_[at]) || text_[at] == '.' || text_[at] == ':');
  }

  NodeId number_or_date(std::size_t start) {
    std::size_t end = start;
    const auto token_char = [](char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; };
    while (end < text_.size() && token_char(text_[end])) ++end;
    // A date and a time may be parted by one space.
    if (end - start == 10 && text_[start + 4] == '-' && end + 3 < text_.size() && text_[end] == ' ' &&
        is_digit(text_[end + 1]) && is_digit(text_[end + 2]) && text_[end + 3] == ':') {
      // Takes in the space and the rest of the time, so "1979-05-27 07:32:00" is one token.
      ++end;
      while (end < text_.size() && token_char(text_[end])) ++end;
    }
    const std::string_view token = text_.substr(start, end - start);
    at_ = end;
    // The kind follows from which parts were found; an offset does not change it, so local and
    // offset date-times share one kind.
    if (const auto parts = read_date_time(token)) {
      const Kind kind = parts->has_date && parts->has_time ? Kind::date_time
                        : parts->has_date                  ? Kind::date
                                                           : Kind::time;
      return new_node(kind, start, end);
    }
    const Number number = read_number(token);
    // Has to come before the kind tests, as an overflowed number also has the integer kind.
    if (number.overflowed) throw Thrown{{"integer number overflowed", {start, end}}};
    if (number.kind == NumberKind::integer) return new_node(Kind::integer, start, end);
    if (number.kind == NumberKind::floating) return new_node(Kind::floating, start, end);
    // The token is cut to 40 characters to keep the message short. It holds only ASCII, so the cut
    // cannot split a character.
    fail("value", "'" + std::string(token.substr(0, 40)) + "' is not a number, date or time", start);
  }

  // Arrays, inline tables and their values are read by functions that call each other, so this
  // limit also bounds the call stack.
  void check_depth(int depth, std::size_t at) const {
    if (depth > kMaxTomlNesting) fail("value", "nested deeper than 128 levels", at);
  }

  NodeId array(int depth) {
    const std::size_t start = at_;
    check_depth(depth, start);
    ++at_;
    // Created before its elements, so its id is lower than theirs; the end is not known yet and is
    // set after the closing bracket.
    const NodeId list = new_node(Kind::array, start, start);
    NodeId last = 0;
    for (;;) {
      skip_space_and_comments();
      // Tested at the top of each round, which allows both `[]` and a comma before the bracket, as
      // in `[1, 2,]`. In `[,]` the comma reaches `value` and is refused.
      if (at_char(']')) break;
      const NodeId element = value(depth);
      if (last == 0) {
        node(list).first = element;
      } else {
        node(last).next = element;
      }
      last = element;
      skip_space_and_comments();
      if (at_char(',')) {
        ++at_;
        continue;
      }
      if (!at_char(']')) unexpected("array", "',' or ']'", at_);
      break;
    }
    ++at_;
    node(list).end = static_cast<std::uint32_t>(at_);
    return list;
  }

  NodeId inline_table(int depth) {
    const std::size_t start = at_;
    check_depth(depth, start);
    ++at_;
    // Marked inline from the start. Its own pairs can still be added, because `keyval` gets its id
    // directly and tests only the tables it finds on the way.
    const NodeId table = new_node(Kind::table, start, start, kDefined | kInline);
    for (;;) {
      skip_space_and_comments();
      if (at_char('}')) break;
      keyval(table, depth, "inline table");
      skip_space_and_comments();
      if (at_char(',')) {
        ++at_;
        continue;
      }
      if (!at_char('}')) unexpected("inline table", "',' or '}'", at_);
      break;
    }
    ++at_;
    node(table).end = static_cast<std::uint32_t>(at_);
    // Must wait until all pairs are read: in `{a.b = 1, a.c = 2}` the second pair still has to
    // extend `a`.
    seal(table);
    return table;
  }

  // The tables that dotted keys made inside an inline table are closed with it.
  void seal(NodeId table) {
    // Uses a list of open tables in place of recursion. Only dotted tables are followed; a nested
    // inline table was sealed when its own brace closed.
    std::vector<NodeId> pending{table};
    while (!pending.empty()) {
      const NodeId open = pending.back();
      pending.pop_back();
      for (std::uint32_t entry = node(open).first; entry != 0; entry = doc_.members_[entry - 1].next) {
        const NodeId member = doc_.members_[entry - 1].node;
        if (node(member).kind == Kind::table && (node(member).flags & kDotted) != 0) {
          node(member).flags |= kInline;
          pending.push_back(member);
        }
      }
    }
  }

  std::string_view text_;
  Document& doc_;
  // Byte offset of the next unread character.
  std::size_t at_ = 0;
  // The table that top-level pairs go into: the root until the first header.
  NodeId current_table_ = Document::kRoot;
  std::vector<std::uint32_t> slots_;            // member index + 1; 0 is free
  std::unordered_map<NodeId, NodeId> last_of_;  // arrays of tables: their last table
};

std::string_view Document::key_of(const Member& member) const {
  return member.key_decoded ? std::string_view(decoded_keys_).substr(member.key_begin, member.key_size)
                            : text_.substr(member.key_begin, member.key_size);
}

std::vector<std::pair<std::string_view, Document::NodeId>> Document::members(NodeId table) const {
  std::vector<std::pair<std::string_view, NodeId>> out;
  for (std::uint32_t entry = nodes_[table].first; entry != 0; entry = members_[entry - 1].next) {
    out.emplace_back(key_of(members_[entry - 1]), members_[entry - 1].node);
  }
  // The list runs from newest to oldest member, so it is sorted to give a fixed order by key. Keys
  // in a table are unique, so the ids never decide.
  std::sort(out.begin(), out.end());
  return out;
}

// Follows the links in the order of the text; an empty array has 0 as its first element and gives
// an empty list.
std::vector<Document::NodeId> Document::elements(NodeId array) const {
  std::vector<NodeId> out;
  for (NodeId element = nodes_[array].first; element != 0; element = nodes_[element].next)
    out.push_back(element);
  return out;
}

// The node must be a string, as its first character is taken for the opening quote. The scan
// succeeded during parsing, so it is not expected to throw here.
std::string Document::string_value(NodeId node) const {
  std::string out;
  StringScanner(text_, nodes_[node].begin).scan(&out);
  return out;
}

// Meant for integer nodes. Overflow was already refused while parsing, so the result needs no
// check.
std::int64_t Document::integer_value(NodeId node) const {
  return read_number(text_.substr(nodes_[node].begin, nodes_[node].end - nodes_[node].begin)).integer;
}

// An integer node gives 0 here, because `read_number` fills only the field of the kind it found.
double Document::float_value(NodeId node) const {
  return read_number(text_.substr(nodes_[node].begin, nodes_[node].end - nodes_[node].begin)).floating;
}

// The first letter is enough, since the parser makes a boolean node only from "true" or "false".
bool Document::boolean_value(NodeId node) const {
  return text_[nodes_[node].begin] == 't';
}

// Writes the value in one standard form: "1979-05-27 07:32z" comes out as "1979-05-27T07:32:00Z",
// with seconds added and the letters in upper case. A node that is not a date or time gives an
// empty string.
std::string Document::date_time_text(NodeId node) const {
  const auto parts = read_date_time(text_.substr(nodes_[node].begin, nodes_[node].end - nodes_[node].begin));
  if (!parts) return {};
  std::string out;
  if (parts->has_date) {
    // Built digit by digit to keep four places: the year 33 is written 0033.
    out += std::to_string(parts->year / 1000) + std::to_string(parts->year / 100 % 10) +
           std::to_string(parts->year / 10 % 10) + std::to_string(parts->year % 10) + "-" +
           two_digits(parts->month) + "-" + two_digits(parts->day);
  }
  if (parts->has_time) {
    if (parts->has_date) out += "T";
    out += two_digits(parts->hour) + ":" + two_digits(parts->minute) + ":" + two_digits(parts->second);
    if (!parts->fraction.empty()) out += "." + parts->fraction;
  }
  if (parts->has_offset) {
    // "+00:00" and "-00:00" are therefore written as Z too.
    if (parts->offset_minutes == 0) {
      out += "Z";
    } else {
      // The sign is taken off before dividing: -330 becomes 330, then 5 and 30, written "-05:30".
      const int minutes = parts->offset_minutes < 0 ? -parts->offset_minutes : parts->offset_minutes;
      out +=
          (parts->offset_minutes < 0 ? "-" : "+") + two_digits(minutes / 60) + ":" + two_digits(minutes % 60);
    }
  }
  return out;
}

std::variant<Document, SyntaxFault> parse_toml(std::string_view text) {
  if (text.size() > kMaxText)
    return SyntaxFault{"Error while parsing document: the text is too large", {0, 0}};
  if (!is_valid_utf8(text)) {
    // The first byte that does not start (or continue) a valid sequence.
    std::size_t at = 0;
    while (at < text.size()) {
      std::uint32_t code_point = 0;
      const std::size_t length = decode_utf8(text, at, code_point);
      // A length of zero marks the bad sequence, and `at` is left on its first byte for the span.
      if (length == 0) break;
      at += length;
    }
    return SyntaxFault{"Error while parsing document: the text is not valid UTF-8",
                       {at, std::min(at + 1, text.size())}};
  }
  Document document;
  try {
    Parser(text, document).run();
  } catch (const Thrown& thrown) {
    // The document is only partly built at this point and is dropped, so callers get either a
    // complete one or a fault.
    return thrown.fault;
  }
  return document;
}

}  // namespace corvane::cvcli::toml
