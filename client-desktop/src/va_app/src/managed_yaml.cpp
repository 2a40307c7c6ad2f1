#include "va_app/managed_yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "ai_tools/managed_files.h"
#include "base/utf8.h"
#include "base/utf8_check.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

bool all_of_chars(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::string_view without_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return text;
}
// [-+]?[0-9]+
bool is_core_int(std::string_view text) {
  return all_of_chars(without_sign(text), is_digit);
}
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view text) {
  text = without_sign(text);
  const auto exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos && !is_core_int(text.substr(exponent + 1))) return false;
  const auto dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_of_chars(mantissa, is_digit);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return all_of_chars(fraction, is_digit);
  return all_of_chars(whole, is_digit) && (fraction.empty() || all_of_chars(fraction, is_digit));
}

// A plain scalar typed by the YAML core schema.
OrderedJson plain_scalar(const std::string& text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (is_core_int(text)) {
    try {
      if (text.front() == '-') return std::stoll(text);
      const auto digits = text.front() == '+' ? text.substr(1) : text;
      return static_cast<std::uint64_t>(std::stoull(digits));
    } catch (const std::exception&) {
      return std::strtod(text.c_str(), nullptr);  // beyond 64 bits: a float, as the core schema's readers do
    }
  }
  if (text.starts_with("0o") && all_of_chars(std::string_view(text).substr(2), is_octal)) {
    try {
      return static_cast<std::uint64_t>(std::stoull(text.substr(2), nullptr, 8));
    } catch (const std::exception&) {
      return text;
    }
  }
  if (text.starts_with("0x") && all_of_chars(std::string_view(text).substr(2), is_hex)) {
    try {
      return static_cast<std::uint64_t>(std::stoull(text.substr(2), nullptr, 16));
    } catch (const std::exception&) {
      return text;
    }
  }
  if (is_core_float(text)) return std::strtod(text.c_str(), nullptr);
  const std::string_view unsigned_text = without_sign(text);
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::nan("");
  return text;
}

struct Converter {
  std::size_t nodes = 0;

  Result<OrderedJson> convert(const YAML::Node& node, int depth) {
    if (depth > kManagedYamlMaxDepth) return Error("nesting deeper than 128 levels");
    if (++nodes > kManagedYamlMaxNodes) return Error("document too large after alias expansion");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return OrderedJson(nullptr);
      case YAML::NodeType::Scalar:
        // "!" marks a quoted (non-plain) scalar: always a string.
        if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return OrderedJson(node.Scalar());
        return plain_scalar(node.Scalar());
      case YAML::NodeType::Sequence: {
        OrderedJson array = OrderedJson::array();
        for (const auto& item : node) {
          CORVANE_TRY(auto value, convert(item, depth + 1));
          array.push_back(std::move(value));
        }
        return array;
      }
      case YAML::NodeType::Map: {
        OrderedJson object = OrderedJson::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) return Error("mapping key is not a scalar");
          CORVANE_TRY(auto value, convert(entry.second, depth + 1));
          object[entry.first.Scalar()] = std::move(value);
        }
        return object;
      }
    }
    return Error("unknown node type");
  }
};

bool is_plain_key(const std::string& key) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (key.empty() || !letter(key.front())) return false;
  if (!std::all_of(key.begin(), key.end(),
                   [&](char c) { return letter(c) || is_digit(c) || c == '.' || c == '-'; })) {
    return false;
  }
  // Words that a YAML 1.1 or 1.2 reader would type as something other than a string.
  static constexpr std::array<std::string_view, 25> kTyped{
      "y",     "Y",     "yes",   "Yes", "YES", "n",  "N",   "no",  "No",  "NO",   "true", "True", "TRUE",
      "false", "False", "FALSE", "on",  "On",  "ON", "off", "Off", "OFF", "null", "Null", "NULL"};
  return std::find(kTyped.begin(), kTyped.end(), key) == kTyped.end();
}

std::string quoted(const std::string& text) {
  // A JSON string is a valid YAML double-quoted scalar with the same value.
  return OrderedJson(text).dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
}

std::string scalar_text(const OrderedJson& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) return ".nan";
    if (std::isinf(number)) return number < 0 ? "-.inf" : ".inf";
    std::string text = value.dump();
    // Keep a float a float ("1.0", not "1").
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
  }
  if (value.is_number()) return value.dump();
  return quoted(value.get<std::string>());
}

std::string key_text(const std::string& key) {
  return is_plain_key(key) ? key : quoted(key);
}

void emit(const OrderedJson& value, int indent, std::string& out);

// The value after "key:" or "- ": inline for scalars and empty collections, else on the next lines.
void emit_after_marker(const OrderedJson& value, int indent, std::string& out) {
  if (!value.is_structured() || value.empty()) {
    out += " ";
    out += value.is_object() ? "{}" : value.is_array() ? "[]" : scalar_text(value);
    out += "\n";
    return;
  }
  out += "\n";
  emit(value, indent, out);
}

void emit(const OrderedJson& value, int indent, std::string& out) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      out += pad + key_text(key) + ":";
      emit_after_marker(item, indent + 2, out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      out += pad + "-";
      emit_after_marker(item, indent + 2, out);
    }
  }
}

}  // namespace

Result<OrderedJson> parse_yaml_document(std::string_view text) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (documents.size() != 1) return Error("expected exactly one YAML document");
  Converter converter;
  return converter.convert(documents.front(), 0);
}

Result<OrderedJson> read_managed_yaml(const fs::path& path, std::string_view label,
                                      const OrderedJson& fallback) {
  CORVANE_TRY(std::optional<std::string> text, read_managed_yaml_text(path, label));
  if (!text) return fallback;
  auto parsed = parse_yaml_document(*text);
  if (!parsed) return Error(std::string(label) + " 配置不是有效 YAML；Corvane Zuro 未修改文件");
  return parsed;
}

std::string yaml_text(const OrderedJson& value) {
  if (!value.is_structured() || value.empty()) {
    return (value.is_object()  ? std::string("{}")
            : value.is_array() ? std::string("[]")
                               : scalar_text(value)) +
           "\n";
  }
  std::string out;
  emit(value, 0, out);
  return out;
}

Status write_yaml_config(const fs::path& path, const OrderedJson& value, std::string_view label) {
  std::string text;
  try {
    text = yaml_text(value);
  } catch (const std::exception& e) {
    return Error("无法编码 " + std::string(label) + " 配置：" + e.what());
  }
  return write_text_atomically(path, text, label, "yaml");
}

Result<std::string> restore_yaml_backup(const fs::path& target, const fs::path& backup,
                                        std::string_view backup_prefix,
                                        std::string_view before_rollback_prefix, std::string_view label) {
  CORVANE_TRY_STATUS(accept_backup_source(target, backup, backup_prefix, label));
  CORVANE_TRY(OrderedJson document, read_managed_yaml(backup, label, OrderedJson()));
  CORVANE_TRY_STATUS(keep_before_rollback_copy(target, before_rollback_prefix, label));
  CORVANE_TRY_STATUS(write_yaml_config(target, document, label));
  return target.string();
}

}  // namespace corvane::client
