/*
 * Parses JSON text into an object while checking it against a RecordSpec. read_record starts a
 * Reader, whose record() matches each key to the spec, hands known members to field() and runs
 * unknown ones through value() without keeping them. All the methods move one shared cursor, and
 * fault() turns its line and column into the position in the error text. The first fault ends the
 * reading, and recursion passes a depth along so that nesting stays bounded.
 */
#include "auth_core/record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "base/utf8.h"

namespace corvane::cvcli::auth {
namespace {

// Far deeper than any record; a document nested deeper is refused before it can exhaust the stack.
constexpr int kMaxDepth = 128;

// Keeps the error and drops the value, so the different conversions in check_kind can share one
// return type.
template <typename T>
Status status_of(const Result<T>& result) {
  if (!result) return result.error();
  return {};
}

// The conversions run only to see whether they succeed; the caller stores the JSON value as it was
// found.
Status check_kind(FieldKind kind, const OrderedJson& found) {
  switch (kind) {
    case FieldKind::string:
      return status_of(json_as_string(found));
    case FieldKind::boolean:
      return status_of(json_as_bool(found));
    case FieldKind::u8:
      return status_of(json_as_integer<std::uint8_t>(found));
    case FieldKind::i64:
      return status_of(json_as_integer<std::int64_t>(found));
    case FieldKind::string_list:
      return status_of(json_as_string_list(found));
    case FieldKind::date_time:
      if (!found.is_string()) return json_invalid_type(found, "an RFC 3339 formatted date and time string");
      return status_of(parse_rfc3339(found.get_ref<const std::string&>()));
    // field() sends nested records to record(), so this kind needs no check here.
    case FieldKind::record:
      break;
  }
  return {};
}

// What a value is read for: all of it; its kind and, for a scalar, its value (what an error text
// names); or nothing (a value that is only checked).
enum class Keep { value, kind, nothing };

// Reads one document in one pass. It holds only a view, so the text has to outlive it, and after a
// fault the cursor stays where it stopped.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<OrderedJson> document(const RecordSpec& spec) {
    skip_white_space();
    CORVANE_TRY(OrderedJson value, record(spec, 0));
    skip_white_space();
    if (at_ < text_.size()) {
      advance();
      return fault("trailing characters");
    }
    return value;
  }

 private:
  // Where reading stopped: the line and column of the last character read (1, 0 before any).
  Error fault(std::string_view problem) const {
    return Error(fmt::format("{} at line {} column {}", problem, line_, column_));
  }

  bool at_end() const { return at_ >= text_.size(); }
  char peek() const { return text_[at_]; }
  // Must not be called at the end of the text. After a line feed the column is 0, so the next
  // character is column 1.
  char advance() {
    const char c = text_[at_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;  // one column per character, not per byte
    }
    return c;
  }
  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) advance();
  }
  Status expect(char wanted, std::string_view problem) {
    skip_white_space();
    // At the end of the text the caller's message gives way to the general one, unless it already
    // speaks of EOF: a key with no colon after it reports "EOF while parsing a value", not
    // "expected `:`".
    if (at_end()) return fault(problem.starts_with("EOF") ? problem : "EOF while parsing a value");
    if (peek() != wanted) {
      advance();
      return fault(problem);
    }
    advance();
    return {};
  }

  Result<OrderedJson> record(const RecordSpec& spec, int depth) {
    // The outermost record has depth 0, so depths 0 to 127 are read and 128 is refused.
    if (depth >= kMaxDepth) return fault("recursion limit exceeded");
    skip_white_space();
    if (at_end()) return fault("EOF while parsing a value");
    // The wrong value is still read, so that the error can name what was found. If that value is
    // itself malformed, its own fault is returned instead.
    if (peek() != '{') {
      CORVANE_TRY(OrderedJson found, value(depth, Keep::kind));
      return fault(json_invalid_type(found, spec.name).message());
    }
    advance();
    OrderedJson out = OrderedJson::object();
    // One flag for each field of the spec, serving both the duplicate check and the search for
    // missing fields.
    std::vector<bool> seen(spec.fields.size(), false);
    skip_white_space();
    bool first = true;
    for (;;) {
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      if (peek() == '}') {
        if (!first) {
          advance();
          return fault("trailing comma");
        }
        advance();
        break;
      }
      if (peek() != '"') {
        advance();
        return fault("key must be a string");
      }
      CORVANE_TRY(std::string key, string());
      CORVANE_TRY_STATUS(expect(':', "expected `:`"));
      // The field count is no valid index and so stands for "not in the spec".
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key == key) index = i;
      }
      if (index == spec.fields.size()) {
        // Skipped content still has to be valid JSON: an unknown member holding `[1,]` fails the
        // whole document.
        CORVANE_TRY(OrderedJson skipped, value(depth + 1, Keep::nothing));  // unknown: skipped, may repeat
        (void)skipped;
      } else {
        if (seen[index]) return fault(fmt::format("duplicate field `{}`", key));
        // Set before the value is read, so a member given first as null and then again with a
        // value also counts as a duplicate.
        seen[index] = true;
        CORVANE_TRY_STATUS(field(spec.fields[index], out, depth));
      }
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      const char next = advance();
      if (next == '}') break;
      if (next != ',') return fault("expected `,` or `}`");
      skip_white_space();
      if (!at_end() && peek() == '}') {
        advance();
        return fault("trailing comma");
      }
      first = false;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!seen[i] && spec.fields[i].when_absent == WhenAbsent::refused) {
        return fault(fmt::format("missing field `{}`", spec.fields[i].key));
      }
    }
    return out;
  }

  Status field(const FieldSpec& spec, OrderedJson& out, int depth) {
    skip_white_space();
    // This only looks ahead; value() does the reading. With "nullx" the word is consumed and
    // record() then refuses the x. A null leaves no entry in `out`, so later code sees it as a
    // missing member.
    if (spec.when_absent == WhenAbsent::absent && text_.substr(at_).starts_with("null")) {
      CORVANE_TRY(OrderedJson null_value, value(depth + 1, Keep::kind));
      (void)null_value;
      return {};
    }
    if (spec.kind == FieldKind::record) {
      CORVANE_TRY(out[std::string(spec.key)], record(*spec.nested, depth + 1));
      return {};
    }
    CORVANE_TRY(OrderedJson found, value(depth + 1, Keep::value));
    // The conversion's message is wrapped in fault() to add the position, which is where the value
    // ends.
    if (auto checked = check_kind(spec.kind, found); !checked) return fault(checked.error().message());
    out[std::string(spec.key)] = std::move(found);
    return {};
  }

  // A value that is not a known member's is only checked: nothing of it is built, so an unknown
  // member of any size costs time in proportion to its text and no memory. Containers read for
  // their kind answer empty.
  Result<OrderedJson> value(int depth, Keep keep) {
    if (depth >= kMaxDepth) return fault("recursion limit exceeded");
    skip_white_space();
    if (at_end()) return fault("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      // The string gets the same checks but is not copied; the null returned is only a
      // placeholder.
      if (keep == Keep::nothing) {
        CORVANE_TRY_STATUS(skip_string());
        return OrderedJson();
      }
      CORVANE_TRY(std::string text, string());
      return OrderedJson(std::move(text));
    }
    if (c == '{') return object(depth);
    if (c == '[') return array(depth, keep);
    // The first letter selects the word, and literal() compares it from that letter on.
    if (c == 't') return literal("true", OrderedJson(true));
    if (c == 'f') return literal("false", OrderedJson(false));
    if (c == 'n') return literal("null", OrderedJson(nullptr));
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    advance();
    return fault("expected value");
  }

  // Does not look at what follows the word. In "truex" the x is left for the enclosing container,
  // which refuses it.
  Result<OrderedJson> literal(std::string_view word, OrderedJson result) {
    for (char wanted : word) {
      if (at_end()) return fault("EOF while parsing a value");
      if (advance() != wanted) return fault("expected ident");
    }
    return result;
  }

  // No member kind takes an object other than a nested record, so an object read here is only
  // checked (a repeated key in it is no fault) and answers as an empty one.
  Result<OrderedJson> object(int depth) {
    advance();  // "{"
    skip_white_space();
    if (!at_end() && peek() == '}') {
      advance();
      return OrderedJson::object();
    }
    for (;;) {
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      // A closing brace after a comma ends up here and is refused, because the test for an empty
      // object runs only once, before the loop.
      if (peek() != '"') {
        advance();
        return fault("key must be a string");
      }
      CORVANE_TRY_STATUS(skip_string());
      CORVANE_TRY_STATUS(expect(':', "expected `:`"));
      CORVANE_TRY(OrderedJson member, value(depth + 1, Keep::nothing));
      (void)member;
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      const char next = advance();
      if (next == '}') return OrderedJson::object();
      if (next != ',') return fault("expected `,` or `}`");
    }
  }

  Result<OrderedJson> array(int depth, Keep keep) {
    advance();  // "["
    OrderedJson out = OrderedJson::array();
    skip_white_space();
    if (!at_end() && peek() == ']') {
      advance();
      return out;
    }
    for (;;) {
      // Elements are kept only when the whole value is wanted, as for a string list. Otherwise
      // each is checked and dropped, and the array returned is empty.
      if (keep == Keep::value) {
        CORVANE_TRY(OrderedJson element, value(depth + 1, Keep::value));
        out.push_back(std::move(element));
      } else {
        CORVANE_TRY(OrderedJson element, value(depth + 1, Keep::nothing));
        (void)element;
      }
      skip_white_space();
      if (at_end()) return fault("EOF while parsing a list");
      const char next = advance();
      if (next == ']') return out;
      if (next != ',') return fault("expected `,` or `]`");
    }
  }

  // Checks the JSON grammar by hand before converting, since std::from_chars also accepts forms
  // that JSON forbids, such as "01" or "1.".
  Result<OrderedJson> number() {
    const std::size_t start = at_;
    auto digits = [&] {
      std::size_t count = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        ++count;
      }
      return count;
    };
    if (peek() == '-') advance();
    if (at_end()) return fault("EOF while parsing a value");
    // A leading zero must stand alone before any point or exponent: "0", "-0" and "0.5" pass, "01"
    // is refused at the 1.
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        return fault("invalid number");
      }
    } else if (digits() == 0) {
      if (!at_end()) advance();
      return fault("invalid number");
    }
    // A point or an exponent makes the number a double even if its value is whole, as with "1.0"
    // or "1e2".
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      advance();
      if (digits() == 0) {
        if (!at_end()) advance();
        return fault("invalid number");
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (digits() == 0) {
        if (!at_end()) advance();
        return fault("invalid number");
      }
    }
    const std::string_view text = text_.substr(start, at_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // Negative integers are read as signed and others as unsigned 64-bit. One that does not fit
    // falls through to the double below: 18446744073709551615 stays an integer,
    // 18446744073709551616 becomes a double and may lose digits.
    if (integral) {
      if (text.front() == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return OrderedJson(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return OrderedJson(v);
      }
    }
    double v = 0;
    const auto parsed = std::from_chars(first, last, v);
    // A value beyond the range of a double, such as 1e400, is refused instead of becoming
    // infinity.
    if (parsed.ec != std::errc() || !std::isfinite(v)) return fault("number out of range");
    return OrderedJson(v);
  }

  // A string token: its extent first (end of text and control characters), then its UTF-8,
  // then its escapes, each fault reported where the token ends.
  Result<std::string> string() {
    CORVANE_TRY(std::string_view token, string_extent());
    if (!is_valid_utf8(token)) return fault("invalid unicode code point");
    std::string out;
    if (!decode_escapes(token, &out)) return fault("invalid escape");
    return out;
  }

  // Applies the same three checks as string(), so unknown members and the keys of skipped objects
  // are held to the same rules.
  Status skip_string() {
    CORVANE_TRY(std::string_view token, string_extent());
    if (!is_valid_utf8(token)) return fault("invalid unicode code point");
    if (!decode_escapes(token, nullptr)) return fault("invalid escape");
    return {};
  }

  // The text between the quotation marks, after reading past the closing one.
  Result<std::string_view> string_extent() {
    advance();  // the opening quotation mark
    const std::size_t start = at_;
    for (;;) {
      // The plain run up to the next quotation mark, backslash, control character or line feed.
      while (at_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        // This loop bypasses advance() and so has to count columns itself. It need not count
        // lines, because a line feed is below 0x20 and ends the run.
        if ((c & 0xC0) != 0x80) ++column_;
        ++at_;
      }
      if (at_end()) return fault("EOF while parsing a string");
      const char c = advance();
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) {
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // A backslash: the next character is taken as it is; its meaning is checked when decoding.
      if (at_end()) return fault("EOF while parsing a string");
      // Taking this character unseen keeps an escaped quotation mark from ending the string.
      advance();
    }
    // The cursor is one past the closing mark. For `"ab"` at the start of the text, start is 1 and
    // at_ is 4, giving a length of 2.
    return text_.substr(start, at_ - 1 - start);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits at `body[at]`.
  static std::optional<std::uint32_t> hex4(std::string_view body, std::size_t at) {
    // Fewer than four characters left means no number; otherwise "00e9" builds up as 0, 0, 14, 14
    // * 16 + 9 = 233.
    if (at + 4 > body.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int digit = hex_value(body[i]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    return unit;
  }

  // JSON escapes, into `out` unless it is null (then only checked); a \u escape of a surrogate
  // must be a high one followed by a low one.
  static bool decode_escapes(std::string_view body, std::string* out_or_null) {
    std::string ignored;
    std::string& out = out_or_null != nullptr ? *out_or_null : ignored;
    if (out_or_null != nullptr) out.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
      // When only checking, plain runs are not copied and the last decoded escape is cleared each
      // round, so memory does not grow with the string.
      if (out_or_null == nullptr) ignored.clear();  // decoded only to be checked
      const std::size_t backslash = body.find('\\', i);
      if (backslash == std::string_view::npos) {
        if (out_or_null != nullptr) out.append(body.substr(i));
        break;
      }
      if (out_or_null != nullptr) out.append(body.substr(i, backslash - i));
      i = backslash + 1;
      if (i >= body.size()) return false;
      const char kind = body[i++];
      switch (kind) {
        case '"':
        case '\\':
        case '/':
          out += kind;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          const auto unit = hex4(body, i);
          if (!unit) return false;
          i += 4;
          std::uint32_t code_point = *unit;
          // A low surrogate is accepted only as the second half of a pair, which the branch below
          // consumes, so one met here stands alone.
          if (*unit >= 0xDC00 && *unit <= 0xDFFF) return false;
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u') return false;
            const auto low = hex4(body, i + 2);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            // Steps over the second escape: the backslash, the u and four digits.
            i += 6;
            code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(code_point, out);
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  std::string_view text_;
  // A byte offset into text_, whereas column_ counts characters, so the two drift apart on a line
  // with multi-byte text.
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace

Result<OrderedJson> read_record(std::string_view text, const RecordSpec& spec) {
  // These three bytes are the UTF-8 byte order mark, which is refused here instead of being
  // skipped.
  if (text.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
  return Reader(text).document(spec);
}

}  // namespace corvane::cvcli::auth
