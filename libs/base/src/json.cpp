#include "base/json.h"

#include <algorithm>
#include <exception>
#include <set>

#include <fmt/format.h>

namespace corvane {
namespace {

constexpr auto kReplaceInvalid = nlohmann::detail::error_handler_t::replace;

// Thrown from the parse callback to stop the parser; never leaves this file.
struct StrictParseStop {
  std::string message;
};

// The library's texts start with "[json.exception.parse_error.101] "; the tag means nothing to
// a reader of our errors.
std::string without_exception_tag(std::string_view text) {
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
  out += value.dump(2, ' ', false, kReplaceInvalid);
}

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
    case OrderedJson::value_t::binary:
    case OrderedJson::value_t::discarded:
    case OrderedJson::value_t::null:
      break;
  }
  return nullptr;
}

Result<OrderedJson> parse_json_strict(std::string_view text) {
  // One set of seen keys per open object; arrays push nothing.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  auto check = [&open_objects](int depth, OrderedJson::parse_event_t event, OrderedJson& parsed) {
    using Event = OrderedJson::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth + 1 > kJsonMaxDepth) throw StrictParseStop{"recursion limit exceeded"};
        if (event == Event::object_start) open_objects.emplace_back();
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          throw StrictParseStop{fmt::format("duplicate field `{}`", key)};
        }
        break;
      }
      case Event::array_end:
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return OrderedJson::parse(text.begin(), text.end(), check, true, false);
  } catch (const StrictParseStop& stop) {
    return Error(stop.message);
  } catch (const nlohmann::json::exception& e) {
    return Error(without_exception_tag(e.what()));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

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

bool JsonObjectReader::has(std::string_view key) const {
  return object_->contains(key);
}

const OrderedJson* JsonObjectReader::find(std::string_view key) {
  if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Error JsonObjectReader::missing_field(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key));
}

Result<std::string> JsonObjectReader::required_string(std::string_view key) {
  const OrderedJson* member = find(key);
  if (member == nullptr) return missing_field(key);
  return json_as_string(*member);
}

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
