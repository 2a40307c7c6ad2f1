#include "auth_core/record_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "base/utf8.h"

namespace corvane::cvcli::auth {
namespace {

// Far deeper than any record; a document nested deeper is refused before it can exhaust the stack.
constexpr int kMaxDepth = 128;

template <typename T>
Status status_of(const Result<T>& result) {
  if (!result) return result.error();
  return {};
}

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
    case FieldKind::record:
      break;
  }
  return {};
}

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
    if (at_end()) return fault(problem.starts_with("EOF") ? problem : "EOF while parsing a value");
    if (peek() != wanted) {
      advance();
      return fault(problem);
    }
    advance();
    return {};
  }

  Result<OrderedJson> record(const RecordSpec& spec, int depth) {
    if (depth >= kMaxDepth) return fault("recursion limit exceeded");
    skip_white_space();
    if (at_end()) return fault("EOF while parsing a value");
    if (peek() != '{') {
      CORVANE_TRY(OrderedJson found, value(depth));
      return fault(json_invalid_type(found, spec.name).message());
    }
    advance();
    OrderedJson out = OrderedJson::object();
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
      std::size_t index = spec.fields.size();
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].key == key) index = i;
      }
      if (index == spec.fields.size()) {
        CORVANE_TRY(OrderedJson skipped, value(depth + 1));  // unknown: skipped, may repeat
        (void)skipped;
      } else {
        if (seen[index]) return fault(fmt::format("duplicate field `{}`", key));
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
    if (spec.when_absent == WhenAbsent::absent && text_.substr(at_).starts_with("null")) {
      CORVANE_TRY(OrderedJson null_value, value(depth + 1));
      (void)null_value;
      return {};
    }
    if (spec.kind == FieldKind::record) {
      CORVANE_TRY(out[std::string(spec.key)], record(*spec.nested, depth + 1));
      return {};
    }
    CORVANE_TRY(OrderedJson found, value(depth + 1));
    if (auto checked = check_kind(spec.kind, found); !checked) return fault(checked.error().message());
    out[std::string(spec.key)] = std::move(found);
    return {};
  }

  Result<OrderedJson> value(int depth) {
    if (depth >= kMaxDepth) return fault("recursion limit exceeded");
    skip_white_space();
    if (at_end()) return fault("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      CORVANE_TRY(std::string text, string());
      return OrderedJson(std::move(text));
    }
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == 't') return literal("true", OrderedJson(true));
    if (c == 'f') return literal("false", OrderedJson(false));
    if (c == 'n') return literal("null", OrderedJson(nullptr));
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    advance();
    return fault("expected value");
  }

  Result<OrderedJson> literal(std::string_view word, OrderedJson result) {
    for (char wanted : word) {
      if (at_end()) return fault("EOF while parsing a value");
      if (advance() != wanted) return fault("expected ident");
    }
    return result;
  }

  Result<OrderedJson> object(int depth) {
    advance();  // "{"
    OrderedJson out = OrderedJson::object();
    skip_white_space();
    if (!at_end() && peek() == '}') {
      advance();
      return out;
    }
    for (;;) {
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fault("key must be a string");
      }
      CORVANE_TRY(std::string key, string());
      CORVANE_TRY_STATUS(expect(':', "expected `:`"));
      CORVANE_TRY(out[key], value(depth + 1));
      skip_white_space();
      if (at_end()) return fault("EOF while parsing an object");
      const char next = advance();
      if (next == '}') return out;
      if (next != ',') return fault("expected `,` or `}`");
    }
  }

  Result<OrderedJson> array(int depth) {
    advance();  // "["
    OrderedJson out = OrderedJson::array();
    skip_white_space();
    if (!at_end() && peek() == ']') {
      advance();
      return out;
    }
    for (;;) {
      CORVANE_TRY(OrderedJson element, value(depth + 1));
      out.push_back(std::move(element));
      skip_white_space();
      if (at_end()) return fault("EOF while parsing a list");
      const char next = advance();
      if (next == ']') return out;
      if (next != ',') return fault("expected `,` or `]`");
    }
  }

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
    if (parsed.ec != std::errc() || !std::isfinite(v)) return fault("number out of range");
    return OrderedJson(v);
  }

  // The string's extent is found here; its escapes are decoded by the JSON library.
  Result<std::string> string() {
    const std::size_t start = at_;
    advance();  // the opening quotation mark
    for (;;) {
      if (at_end()) return fault("EOF while parsing a string");
      const char c = advance();
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) {
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        if (at_end()) return fault("EOF while parsing a string");
        advance();
      }
    }
    const std::string_view token = text_.substr(start, at_ - start);
    if (!is_valid_utf8(token)) return fault("invalid unicode code point");
    try {
      return OrderedJson::parse(token).get<std::string>();
    } catch (const OrderedJson::exception&) {
      return fault("invalid escape");
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace

Result<OrderedJson> read_record(std::string_view text, const RecordSpec& spec) {
  if (text.starts_with("\xEF\xBB\xBF")) return Error("expected value at line 1 column 1");
  return Reader(text).document(spec);
}

}  // namespace corvane::cvcli::auth
