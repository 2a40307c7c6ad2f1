/*
 * Parses JSON text under fixed limits, writes documents back as text, and reads typed values out
 * of them with readable errors. Both parse functions go through parse_bounded, which looks for NUL
 * bytes and then lets the library's parser drive a BoundedBuilder. The json_as_ functions check
 * one value's type and range, and JsonObjectReader applies them to the members of an object. Its
 * lookups note each key they are asked for, and finish() reports members outside that list, so it
 * has to come after the lookups.
 */
#include "base/json.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace corvane {
namespace {

// Invalid UTF-8 in a string is written as U+FFFD; with the library's default handler dump() would
// throw instead.
constexpr auto kReplaceInvalid = nlohmann::detail::error_handler_t::replace;

// The library's texts start with "[json.exception.parse_error.101] "; the tag means nothing to
// a reader of our errors.
std::string without_exception_tag(std::string_view text) {
  // Text with no tag, or with an opening bracket but no "] " after it, stays whole.
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, kReplaceInvalid);
}
std::string to_compact_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, kReplaceInvalid);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, kReplaceInvalid);
}
std::string to_pretty_json(const OrderedJson& value) {
  return value.dump(2, ' ', false, kReplaceInvalid);
}

void write_pretty_json(const OrderedJson& value, std::string& out) {
  // Appends, so whatever `out` already holds stays in front.
  out += value.dump(2, ' ', false, kReplaceInvalid);
}

// Copies the document value by value into Json, whose own object type then decides the member
// order. It recurses once per nesting level, so the depth of `value` bounds the stack use;
// parse_json_strict keeps that within kJsonMaxDepth.
Json to_sorted_json(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::object: {
      Json object = Json::object();
      for (const auto& [key, member] : value.items()) object[key] = to_sorted_json(member);
      return object;
    }
    case OrderedJson::value_t::array: {
      Json array = Json::array();
      for (const auto& element : value) array.push_back(to_sorted_json(element));
      return array;
    }
    case OrderedJson::value_t::string:
      return value.get<std::string>();
    case OrderedJson::value_t::boolean:
      return value.get<bool>();
    case OrderedJson::value_t::number_integer:
      return value.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case OrderedJson::value_t::number_float:
      return value.get<double>();
    // Binary and discarded values have no counterpart here and become null like a real null.
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
    case OrderedJson::value_t::null:
      break;
  }
  return nullptr;
}

namespace {

// Builds the document from the parser's events on an explicit stack of open containers, so
// neither the reading nor the building recurses, and each value is moved into its parent once.
// Stops at the first container nested deeper than `kJsonMaxDepth` and, when `refuse_duplicates`,
// at the first key repeated in its object.
template <typename Value, bool refuse_duplicates>
class BoundedBuilder {
 public:
  using number_integer_t = typename Value::number_integer_t;
  using number_unsigned_t = typename Value::number_unsigned_t;
  using number_float_t = typename Value::number_float_t;
  using string_t = typename Value::string_t;
  using binary_t = typename Value::binary_t;

  // The parser calls these for each event. A true result lets it go on; false ends the parse, and
  // then error_ says why.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool value) { return put(Value(value)); }
  bool number_integer(number_integer_t value) { return put(Value(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(Value(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(Value(value)); }
  // The parser passes its string by mutable reference, so the text can be moved out without a
  // copy.
  bool string(string_t& value) { return put(Value(std::move(value))); }
  bool binary(binary_t& value) { return put(Value::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs only inside an object, so open_ is not empty. The key waits in the frame until put()
  // takes it, even while a nested container is being filled, because that container has a frame of
  // its own.
  bool key(string_t& key) {
    Frame& frame = open_.back();
    if constexpr (refuse_duplicates) {
      // The set takes its copy before the key is moved into the frame below.
      if (!frame.keys.insert(key).second) {
        error_ = fmt::format("duplicate field `{}`", key);
        return false;
      }
    }
    frame.key = std::move(key);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    error_ = without_exception_tag(error.what());
    return false;
  }

  // Call it once, after the parse has ended: it moves the document out. The plain "parse error"
  // covers a failure that left no message.
  Result<Value> take(bool parsed) {
    if (!parsed) return Error(error_.empty() ? std::string("parse error") : error_);
    return std::move(root_);
  }

 private:
  struct Frame {
    Value value;
    string_t key;                          // the member whose value comes next
    std::unordered_set<std::string> keys;  // only filled when duplicates are refused
  };

  bool open(Value container) {
    // The size is the number of containers already open, so exactly kJsonMaxDepth levels are
    // accepted and the next opening bracket is refused.
    if (open_.size() >= static_cast<std::size_t>(kJsonMaxDepth)) {
      error_ = "recursion limit exceeded";
      return false;
    }
    open_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  // The finished container leaves its frame before pop_back destroys it. Only after the pop does
  // put() see the parent as the innermost container, or an empty stack when this was the outermost
  // one.
  bool close() {
    Value done = std::move(open_.back().value);
    open_.pop_back();
    return put(std::move(done));
  }

  // Every finished value, scalar or container, ends up here. With nothing open it is the whole
  // document; otherwise it goes to the end of the innermost array or under the waiting key of the
  // innermost object.
  bool put(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = open_.back();
    if (frame.value.is_array()) {
      frame.value.template get_ref<typename Value::array_t&>().push_back(std::move(value));
    } else {
      auto& object = frame.value.template get_ref<typename Value::object_t&>();
      if constexpr (std::is_same_v<Value, OrderedJson>) {
        // The ordered map would look every key up on insertion (quadratic in the member count);
        // the key is already known to be new, so append directly.
        static_assert(refuse_duplicates, "an ordered document is read strictly");
        static_cast<typename Value::object_t::Container&>(object).emplace_back(std::move(frame.key),
                                                                               std::move(value));
      } else {
        // A repeated key overwrites the earlier value: {"a":1,"a":2} keeps 2.
        object.insert_or_assign(std::move(frame.key), std::move(value));
      }
    }
    return true;
  }

  std::vector<Frame> open_;
  Value root_;
  std::string error_;
};

// A NUL byte would end the parser's input early and silently drop what follows it.
std::optional<Error> nul_byte_error(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  // A NUL at offset 0 has no line break before it, and at - 1 would wrap around.
  const std::size_t previous_break = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  const std::size_t column = previous_break == std::string_view::npos ? at + 1 : at - previous_break;
  return Error(fmt::format("parse error at line {}, column {}: syntax error - NUL byte", line, column));
}

// Failures come back as an Error, whether the builder stopped the parse or the library threw. The
// library's exceptions also derive from std::exception, so their handler has to stand first for
// the tag to be removed.
template <typename Value, bool refuse_duplicates>
Result<Value> parse_bounded(std::string_view text) {
  if (auto nul = nul_byte_error(text)) return std::move(*nul);
  BoundedBuilder<Value, refuse_duplicates> builder;
  try {
    const bool parsed = Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    return builder.take(parsed);
  } catch (const nlohmann::json::exception& e) {
    return Error(without_exception_tag(e.what()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

// Refuses duplicate keys, which also lets the builder append members without looking them up.
Result<OrderedJson> parse_json_strict(std::string_view text) {
  return parse_bounded<OrderedJson, true>(text);
}

// Has the same depth limit and NUL check as the strict parse but accepts repeated keys, the last
// one winning.
Result<Json> parse_json_bounded(std::string_view text) {
  return parse_bounded<Json, false>(text);
}

// Describes the value found, for the "invalid type" messages. Scalars are shown with their
// content, strings quoted and escaped; containers are named by kind only.
std::string json_unexpected_text(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case OrderedJson::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case OrderedJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case OrderedJson::value_t::number_float: {
      auto text = value.dump();
      // Keeps a float from reading like an integer when its text has neither a point nor an
      // exponent.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case OrderedJson::value_t::string:
      return "string " + value.dump(-1, ' ', false, kReplaceInvalid);
    case OrderedJson::value_t::array:
      return "sequence";
    case OrderedJson::value_t::object:
      return "map";
    case OrderedJson::value_t::binary:
      return "byte array";
    case OrderedJson::value_t::discarded:
      break;
  }
  return "nothing";
}

Error json_invalid_type(const OrderedJson& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", json_unexpected_text(value), expected));
}

Result<std::string> json_as_string(const OrderedJson& value) {
  if (!value.is_string()) return json_invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> json_as_bool(const OrderedJson& value) {
  if (!value.is_boolean()) return json_invalid_type(value, "a boolean");
  return value.get<bool>();
}

// Gives a list only when all elements are strings; an empty array gives an empty list.
Result<std::vector<std::string>> json_as_string_list(const OrderedJson& value) {
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    CORVANE_TRY(auto text, json_as_string(element));
    items.push_back(std::move(text));
  }
  return items;
}

Result<std::int64_t> json_as_signed(const OrderedJson& value, std::int64_t min, std::int64_t max,
                                    std::string_view type_name) {
  // This test has to come first, since is_number_integer() is also true for unsigned values. The
  // comparison is made unsigned, so 9223372036854775808 is refused against the largest int64
  // rather than turning negative in the cast.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) {
      return Error(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < min || v > max) {
      return Error(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    }
    return v;
  }
  return json_invalid_type(value, type_name);
}

// A negative integer is the right type with a wrong value, so it gets "invalid value", while a
// float or string gets "invalid type".
Result<std::uint64_t> json_as_unsigned(const OrderedJson& value, std::uint64_t max,
                                       std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > max) return Error(fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    return v;
  }
  if (value.is_number_integer()) {
    // Non-negative integers are stored as unsigned; only negative ones arrive here.
    return Error(
        fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), type_name));
  }
  return json_invalid_type(value, type_name);
}

Result<JsonObjectReader> JsonObjectReader::make(const OrderedJson& value, std::string_view expected) {
  if (!value.is_object()) return json_invalid_type(value, expected);
  return JsonObjectReader(value);
}

// Does not note the key, so a member that is only tested with has() still counts as unknown in
// finish().
bool JsonObjectReader::has(std::string_view key) const {
  return object_->contains(key);
}

// Notes the key once, even when the member is absent, so that finish() can list it among the
// expected fields. The pointer leads into the object itself; null means the member is absent,
// whereas a JSON null gives a pointer to a null value.
const OrderedJson* JsonObjectReader::find(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Error JsonObjectReader::missing_field(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key));
}

// An absent member and a null one fail differently: "missing field" for the first, "invalid type:
// null, expected a string" for the second.
Result<std::string> JsonObjectReader::required_string(std::string_view key) {
  const OrderedJson* member = find(key);
  if (member == nullptr) return missing_field(key);
  return json_as_string(*member);
}

// Absent and null both give an empty optional, but a value of another type is still an error.
Result<std::optional<std::string>> JsonObjectReader::optional_string(std::string_view key) {
  const OrderedJson* member = find(key);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  CORVANE_TRY(auto text, json_as_string(*member));
  return std::optional<std::string>(std::move(text));
}

Result<bool> JsonObjectReader::required_bool(std::string_view key) {
  const OrderedJson* member = find(key);
  if (member == nullptr) return missing_field(key);
  return json_as_bool(*member);
}

Result<std::optional<bool>> JsonObjectReader::optional_bool(std::string_view key) {
  const OrderedJson* member = find(key);
  if (member == nullptr || member->is_null()) return std::optional<bool>();
  CORVANE_TRY(bool flag, json_as_bool(*member));
  return std::optional<bool>(flag);
}

Result<std::vector<std::string>> JsonObjectReader::required_string_list(std::string_view key) {
  const OrderedJson* member = find(key);
  if (member == nullptr) return missing_field(key);
  return json_as_string_list(*member);
}

// Reports the first member that no lookup asked for. After lookups of `a` and `b`, an extra `c`
// gives "unknown field `c`, expected `a` or `b`"; the names stand in the order of their first
// lookup.
Status JsonObjectReader::finish() const {
  for (const auto& [key, member] : object_->items()) {
    if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
    std::string expected;
    if (known_.empty()) {
      expected = "there are no fields";
    } else if (known_.size() == 1) {
      expected = fmt::format("expected `{}`", known_[0]);
    } else if (known_.size() == 2) {
      expected = fmt::format("expected `{}` or `{}`", known_[0], known_[1]);
    } else {
      expected = "expected one of ";
      for (std::size_t i = 0; i < known_.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += fmt::format("`{}`", known_[i]);
      }
    }
    return Error(fmt::format("unknown field `{}`, {}", key, expected));
  }
  return {};
}

}  // namespace corvane
