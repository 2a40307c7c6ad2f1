#include "va_app/managed_yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ai_tools/managed_files.h"
#include "base/scope_exit.h"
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

// The keys of one mapping being read, for finding a repeated key in constant time: open
// addressing over the positions of the mapping's members (small mappings are searched in order).
class KeyIndex {
 public:
  using Members = std::vector<std::pair<const std::string, OrderedJson>>;

  // The position of `key` among `members`, or `members.size()` when it is new.
  std::size_t find(const Members& members, const std::string& key) {
    if (members.size() <= kLinearSearch) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return members.size();
    }
    if (slots_.size() < 2 * members.size()) rebuild(members);
    for (std::size_t slot = hash(key) & mask(); slots_[slot] != 0; slot = (slot + 1) & mask()) {
      if (members[slots_[slot] - 1].first == key) return slots_[slot] - 1;
    }
    return members.size();
  }

  // Records the member just appended at the end of `members`.
  void added(const Members& members) {
    if (slots_.empty()) return;
    if (slots_.size() < 2 * members.size()) {
      rebuild(members);
      return;
    }
    place(members.back().first, members.size() - 1);
  }

 private:
  static constexpr std::size_t kLinearSearch = 16;

  static std::size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }
  std::size_t mask() const { return slots_.size() - 1; }

  void place(const std::string& key, std::size_t position) {
    std::size_t slot = hash(key) & mask();
    while (slots_[slot] != 0) slot = (slot + 1) & mask();
    slots_[slot] = static_cast<std::uint32_t>(position + 1);
  }

  void rebuild(const Members& members) {
    std::size_t size = 64;
    while (size < 4 * members.size()) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < members.size(); ++i) place(members[i].first, i);
  }

  std::vector<std::uint32_t> slots_;  // position + 1; 0 is a free slot
};

// Builds the tree from the parser's events on an explicit stack of open collections, so nothing
// recurses; every limit is checked as the events come, before anything beyond it is built.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::size_t text_size)
      : alias_budget_(kAliasBudgetPerByte * text_size + kAliasBudgetFloor) {}

  Status on(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return {};
      case YAML_DOCUMENT_START_EVENT:
        if (++documents_ > 1) return Error("expected exactly one YAML document");
        return {};
      case YAML_ALIAS_EVENT:
        return alias(text_of(event.data.alias.anchor));
      case YAML_SCALAR_EVENT:
        return scalar(event);
      case YAML_SEQUENCE_START_EVENT:
        return open(OrderedJson::array(), event.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(OrderedJson::object(), event.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
    }
    return Error("unknown parser event");
  }

  Result<OrderedJson> take() {
    if (documents_ != 1 || !root_) return Error("expected exactly one YAML document");
    return std::move(*root_);
  }

 private:
  struct Frame {
    OrderedJson value;  // an array or an object
    std::optional<std::string> anchor;
    std::size_t nodes_at_open = 0;
    std::size_t bytes_at_open = 0;
    std::optional<std::string> key;  // mappings: the key whose value comes next
    KeyIndex keys;
  };

  // What an anchor stands for: the value, its node count and text size, and for a scalar its text
  // as a key.
  struct Anchored {
    OrderedJson value;
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    std::optional<std::string> key_text;
  };

  static std::string text_of(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  }

  Status count_node() {
    if (++nodes_ > kManagedYamlMaxNodes) return Error("document too large after alias expansion");
    return {};
  }

  bool expects_key() const { return !open_.empty() && open_.back().value.is_object() && !open_.back().key; }

  Status scalar(const yaml_event_t& event) {
    CORVANE_TRY_STATUS(count_node());
    const auto& data = event.data.scalar;
    std::string text(reinterpret_cast<const char*>(data.value), data.length);
    bytes_ += text.size();
    const std::string tag = text_of(data.tag);
    // A quoted or block scalar, and one tagged "!" or as a string, is a string; the core schema
    // types the others, whatever other tag they carry.
    const bool is_string = (data.tag == nullptr && data.style != YAML_PLAIN_SCALAR_STYLE) || tag == "!" ||
                           tag == "tag:yaml.org,2002:str";
    if (data.anchor != nullptr) {
      CORVANE_TRY_STATUS(pay_for_copy(1, text.size()));
      Anchored anchored{is_string ? OrderedJson(text) : plain_scalar(text), 1, text.size(), text};
      anchors_.insert_or_assign(text_of(data.anchor), std::move(anchored));
    }
    if (expects_key()) {
      open_.back().key = std::move(text);
      return {};
    }
    return put(is_string ? OrderedJson(std::move(text)) : plain_scalar(text));
  }

  Status alias(const std::string& name) {
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) return Error("unknown anchor " + name);
    const Anchored& anchored = found->second;
    if (expects_key()) {
      if (!anchored.key_text) return Error("mapping key is not a scalar");
      CORVANE_TRY_STATUS(count_node());
      open_.back().key = *anchored.key_text;
      return {};
    }
    // A copy of the anchored value: its nodes count against the node limit like any others.
    if (anchored.nodes > kManagedYamlMaxNodes - std::min(nodes_, kManagedYamlMaxNodes)) {
      return Error("document too large after alias expansion");
    }
    nodes_ += anchored.nodes;
    bytes_ += anchored.bytes;
    CORVANE_TRY_STATUS(pay_for_copy(anchored.nodes, anchored.bytes));
    return put(anchored.value);
  }

  Status open(OrderedJson collection, const yaml_char_t* anchor) {
    if (expects_key()) return Error("mapping key is not a scalar");
    if (open_.size() >= static_cast<std::size_t>(kManagedYamlMaxDepth)) {
      return Error("nesting deeper than 128 levels");
    }
    CORVANE_TRY_STATUS(count_node());
    Frame frame;
    frame.value = std::move(collection);
    if (anchor != nullptr) frame.anchor = text_of(anchor);
    frame.nodes_at_open = nodes_;
    frame.bytes_at_open = bytes_;
    open_.push_back(std::move(frame));
    return {};
  }

  Status close() {
    Frame done = std::move(open_.back());
    open_.pop_back();
    if (done.anchor) {
      // The anchored collection is kept for its aliases: a copy, paid for like an alias's.
      const std::size_t nodes = nodes_ - done.nodes_at_open + 1;
      const std::size_t bytes = bytes_ - done.bytes_at_open;
      CORVANE_TRY_STATUS(pay_for_copy(nodes, bytes));
      anchors_.insert_or_assign(*done.anchor, Anchored{done.value, nodes, bytes, std::nullopt});
    }
    return put(std::move(done.value));
  }

  Status put(OrderedJson value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& frame = open_.back();
    if (frame.value.is_array()) {
      frame.value.push_back(std::move(value));
      return {};
    }
    // A key given twice keeps its first place and takes its last value.
    auto& members = static_cast<KeyIndex::Members&>(frame.value.get_ref<OrderedJson::object_t&>());
    std::string key = std::move(*frame.key);
    bytes_ += key.size();
    frame.key.reset();
    const std::size_t at = frame.keys.find(members, key);
    if (at < members.size()) {
      members[at].second = std::move(value);
    } else {
      members.emplace_back(std::move(key), std::move(value));
      frame.keys.added(members);
    }
    return {};
  }

  Status pay_for_copy(std::size_t nodes, std::size_t bytes) {
    const std::size_t cost = nodes * kAliasNodeCost + bytes;
    if (cost > alias_budget_) return Error("document too large after alias expansion");
    alias_budget_ -= cost;
    return {};
  }

  // Copies made for anchors and aliases may take about 16 times the text (plus 1 MiB for small
  // texts): a node counts as 64 bytes (about its size in the tree) plus its text.
  static constexpr std::size_t kAliasNodeCost = 64;
  static constexpr std::size_t kAliasBudgetPerByte = 16;
  static constexpr std::size_t kAliasBudgetFloor = 1024 * 1024;

  std::vector<Frame> open_;
  std::optional<OrderedJson> root_;
  std::map<std::string, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;  // text of the scalars and keys in the tree, aliases' copies included
  std::size_t documents_ = 0;
  std::size_t alias_budget_;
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

// A double-quoted scalar that YAML 1.1 and 1.2 readers read back as the same text: the quote and
// the backslash escaped, and so is every character that a reader would refuse in a document or
// take as a line break (control characters, DEL, the C1 range, U+2028, U+2029, the byte-order mark
// and the non-characters U+FFFE and U+FFFF). Text that is not UTF-8 cannot be written.
std::string quoted(const std::string& text) {
  if (!is_valid_utf8(text)) throw std::invalid_argument("text is not valid UTF-8");
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    std::uint32_t code_point = byte;
    if (length > 1) {
      code_point = byte & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
    }
    if (code_point == '"') {
      out += "\\\"";
    } else if (code_point == '\\') {
      out += "\\\\";
    } else if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) {
      out += fmt::format("\\x{:02X}", code_point);
    } else if (code_point == 0x2028 || code_point == 0x2029 || code_point == 0xFEFF || code_point == 0xFFFE ||
               code_point == 0xFFFF) {
      out += fmt::format("\\u{:04X}", code_point);
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string scalar_text(const OrderedJson& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) return ".nan";
    if (std::isinf(number)) return number < 0 ? "-.inf" : ".inf";
    std::string text = value.dump();
    // Keep a float a float for YAML 1.1 readers too, which want a dot before any exponent ("1.0",
    // "1.0e+100"; not "1", "1e+100").
    const auto exponent = text.find_first_of("eE");
    if (text.substr(0, exponent).find('.') == std::string::npos) {
      text.insert(exponent == std::string::npos ? text.size() : exponent, ".0");
    }
    return text;
  }
  if (value.is_number()) return value.dump();
  return quoted(value.get<std::string>());
}

std::string key_text(const std::string& key) {
  return is_plain_key(key) ? key : quoted(key);
}

// A key written on the line of its value may be at most 1024 characters long; a longer one goes on
// a line of its own after "? ", its value after ":" on the next line.
constexpr std::size_t kLongestImplicitKey = 1000;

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
      const std::string text = key_text(key);
      if (text.size() > kLongestImplicitKey) {
        out += pad + "? " + text + "\n" + pad + ":";
      } else {
        out += pad + text + ":";
      }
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
  if (text.size() > kManagedFileLimit) return Error("document larger than 2 MiB");
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Error("the YAML reader could not start");
  const ScopeExit free_parser([&] { yaml_parser_delete(&parser); });
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder(text.size());
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      return Error(std::string(parser.problem != nullptr ? parser.problem : "syntax error") + " at line " +
                   std::to_string(parser.problem_mark.line + 1) + " column " +
                   std::to_string(parser.problem_mark.column + 1));
    }
    const ScopeExit free_event([&] { yaml_event_delete(&event); });
    CORVANE_TRY_STATUS(builder.on(event));
    if (event.type == YAML_STREAM_END_EVENT) break;
  }
  return builder.take();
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
  return write_text_atomically(path, text, label);
}

Result<std::string> restore_yaml_backup(const fs::path& target, const fs::path& backup,
                                        std::string_view backup_prefix,
                                        std::string_view before_rollback_prefix, std::string_view label) {
  CORVANE_TRY_STATUS(accept_backup_source(target, backup, backup_prefix, label));
  CORVANE_TRY(std::optional<std::string> text, read_managed_yaml_backup_text(backup, label));
  OrderedJson document;
  if (text) {
    auto parsed = parse_yaml_document(*text);
    if (!parsed) return Error(std::string(label) + " 配置不是有效 YAML；Corvane Zuro 未修改文件");
    document = std::move(*parsed);
  }
  CORVANE_TRY_STATUS(keep_before_rollback_copy(target, before_rollback_prefix, label));
  CORVANE_TRY_STATUS(write_yaml_config(target, document, label));
  return target.string();
}

}  // namespace corvane::client
