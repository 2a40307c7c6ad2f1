// JSON rules shared by every program.
//
// Writing: records with a fixed layout are built as `OrderedJson` (keys stay in the order they
// are added); generically assembled objects are built as `Json`, whose objects keep their keys in
// ascending byte order. Compact output has no white space; non-ASCII text is written as UTF-8,
// never as escapes. The pretty form indents two spaces per level, puts every member and array
// element on a line of its own and writes an empty array as "[]" on its key's line.
//
// Reading: every reader of outside input goes through `parse_json_strict` (or, where a repeated
// key has always been taken as its last value, `parse_json_bounded`). Both refuse trailing data,
// invalid UTF-8, a NUL byte anywhere and nesting deeper than `kJsonMaxDepth` (before anything
// deeper is built, so no later walk of the value can recurse deeply), and run in time linear in
// the text; the strict one also refuses duplicate keys. `JsonObjectReader` reads the members of one object
// with kind and range checks, so a wrong kind or an out-of-range integer is an error with a clear text.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Containers nested deeper than this are refused when reading.
inline constexpr int kJsonMaxDepth = 128;

// Compact form. Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes,
// so writing never fails.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);

// Pretty form (two-space indentation).
std::string to_pretty_json(const Json& value);
std::string to_pretty_json(const OrderedJson& value);
// Appends the pretty form to `out`.
void write_pretty_json(const OrderedJson& value, std::string& out);

// The same value with every object's keys in ascending byte order.
Json to_sorted_json(const OrderedJson& value);

// `null` for an absent value, else the value itself.
template <typename T>
OrderedJson json_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return OrderedJson(*value);
}

// Strict parse of one JSON document; keys keep their document order.
// Errors: the reader's text ("parse error at line 1, column 5: syntax error while parsing value
// - ...", "parse error at line 1, column 17: syntax error - NUL byte", "duplicate field `x`",
// "recursion limit exceeded").
Result<OrderedJson> parse_json_strict(std::string_view text);

// The same bounds and errors, except that a repeated key keeps its last value; keys sorted.
Result<Json> parse_json_bounded(std::string_view text);

// Wrong kinds and out-of-range values read like this:
//   "invalid type: integer `5`, expected a string"
//   "invalid type: null, expected a boolean"
//   "invalid value: integer `256`, expected u8"
// The found value is described as "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map".
std::string json_unexpected_text(const OrderedJson& value);
Error json_invalid_type(const OrderedJson& value, std::string_view expected);

// Checked conversions of one value.
Result<std::string> json_as_string(const OrderedJson& value);
Result<bool> json_as_bool(const OrderedJson& value);
// A JSON array of strings ("expected a sequence" for another kind).
Result<std::vector<std::string>> json_as_string_list(const OrderedJson& value);

// Integers of the given width; floating-point values are refused as a wrong kind, values
// outside the type's range as "invalid value: integer `{}`, expected {u8|i64|...}".
Result<std::int64_t> json_as_signed(const OrderedJson& value, std::int64_t min, std::int64_t max,
                                    std::string_view type_name);
Result<std::uint64_t> json_as_unsigned(const OrderedJson& value, std::uint64_t max,
                                       std::string_view type_name);

template <typename T>
constexpr std::string_view json_integer_type_name() {
  constexpr bool is_signed = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

template <typename T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)Result<T> json_as_integer(const OrderedJson& value) {
  if constexpr (std::is_unsigned_v<T>) {
    CORVANE_TRY(auto v, json_as_unsigned(value, std::numeric_limits<T>::max(), json_integer_type_name<T>()));
    return static_cast<T>(v);
  } else {
    CORVANE_TRY(auto v, json_as_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       json_integer_type_name<T>()));
    return static_cast<T>(v);
  }
}

// Reads the members of one JSON object (which must outlive the reader). Every accessor marks its
// key as known; `finish()` refuses any member that no accessor asked for ("unknown field `x`,
// expected `a` or `b`"). Missing required members give "missing field `x`"; null counts as absent
// for optional ones and is a wrong kind for required ones.
class JsonObjectReader {
 public:
  // Fails with "invalid type: ..., expected {expected}" when `value` is not an object.
  static Result<JsonObjectReader> make(const OrderedJson& value, std::string_view expected = "a map");
  // The reader keeps a reference: a temporary document would dangle.
  static Result<JsonObjectReader> make(OrderedJson&&, std::string_view = "a map") = delete;

  bool has(std::string_view key) const;
  // The raw member, or nothing when missing (null is returned as null).
  const OrderedJson* find(std::string_view key);

  Result<std::string> required_string(std::string_view key);
  Result<std::optional<std::string>> optional_string(std::string_view key);
  Result<bool> required_bool(std::string_view key);
  Result<std::optional<bool>> optional_bool(std::string_view key);
  Result<std::vector<std::string>> required_string_list(std::string_view key);

  template <typename T>
  Result<T> required_integer(std::string_view key) {
    const OrderedJson* member = find(key);
    if (member == nullptr) return missing_field(key);
    return json_as_integer<T>(*member);
  }
  template <typename T>
  Result<std::optional<T>> optional_integer(std::string_view key) {
    const OrderedJson* member = find(key);
    if (member == nullptr || member->is_null()) return std::optional<T>();
    CORVANE_TRY(T v, json_as_integer<T>(*member));
    return std::optional<T>(v);
  }

  // Fails on the first member (in document order) that no accessor named.
  Status finish() const;

  static Error missing_field(std::string_view key);

 private:
  explicit JsonObjectReader(const OrderedJson& object) : object_(&object) {}

  const OrderedJson* object_;
  std::vector<std::string> known_;  // in the order the accessors named them
};

}  // namespace corvane
