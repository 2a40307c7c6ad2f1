// The TOML reader is compiled into this one translation unit (header-only mode) so that the
// TOML 1.1 additions can be switched on and the reader reports faults as values.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/impl/preprocessor.h>
// The reader of this version states assumptions about the text that it does not check (an abort
// in a checked build, an optimiser assumption in an optimised one) and some malformed texts break
// them (`[,x]`, `a = [}]`); the code after each assumption reports such a text as a syntax fault
// anyway, so the assumptions are compiled as nothing. A fuzz test runs the reader under the
// sanitizers.
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>

#include "cli_core/config_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "base/debug_text.h"
#include "base/utf8.h"

namespace corvane::cvcli {
namespace {

using Span = ConfigTextError::Span;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A shape fault; thrown inside this file only and turned into a `ConfigTextError` at its edge.
struct Fault {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> key_path;
};

// Byte offsets of the reader's line and column positions (columns count code points).
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::optional<std::size_t> offset(const toml::source_position& position) const {
    if (position.line == 0 || position.line > line_starts_.size()) return std::nullopt;
    std::size_t at = line_starts_[position.line - 1];
    for (std::uint32_t column = 1; column < position.column && at < text_.size(); ++column) {
      if (text_[at] == '\n') break;
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

  std::optional<Span> span(const toml::source_region& region) const {
    auto begin = offset(region.begin);
    if (!begin) return std::nullopt;
    auto end = offset(region.end);
    if (!end || *end < *begin) end = *begin;
    return Span{*begin, *end};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      return "string " + corvane::debug_quoted(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(node.as_floating_point()->get()) + "`";
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::date:
      return "date `" + streamed(node.as_date()->get()) + "`";
    case toml::node_type::time:
      return "time `" + streamed(node.as_time()->get()) + "`";
    case toml::node_type::date_time:
      return "date-time `" + streamed(node.as_date_time()->get()) + "`";
    default:
      return "none";
  }
}

class ShapeReader {
 public:
  explicit ShapeReader(const Positions& positions) : positions_(positions) {}

  Config read_config(const toml::table& root) const {
    Config config;
    config.environment = Config::defaults().environment;
    config.services.asr = AsrConfig::defaults();
    read_table<Config>(root, "Config", config,
                       {
                           {"environment", [&](Config& c, const toml::node& n) { c.environment = string(n); },
                            [](Config&) {}},
                           {"auth", [&](Config& c, const toml::node& n) { c.auth = auth(n); }},
                           {"services", [&](Config& c, const toml::node& n) { c.services = services(n); }},
                           {"network", [&](Config& c, const toml::node& n) { c.network = network(n); }},
                           {"output", [&](Config& c, const toml::node& n) { c.output = output(n); }},
                       });
    return config;
  }

 private:
  template <typename Record>
  struct Field {
    Field(std::string_view key, std::function<void(Record&, const toml::node&)> read,
          std::function<void(Record&)> when_absent = {})
        : key(key), read(std::move(read)), when_absent(std::move(when_absent)) {}

    std::string_view key;
    std::function<void(Record&, const toml::node&)> read;
    // Applied when the key is absent; a field without one is required.
    std::function<void(Record&)> when_absent;
  };

  Fault fault_at(const toml::node& node, std::string message) const {
    return Fault{std::move(message), positions_.span(node.source()), {}};
  }
  Fault invalid_type(const toml::node& node, std::string_view expected) const {
    return fault_at(node, "invalid type: " + found_text(node) + ", expected " + std::string(expected));
  }
  Fault invalid_value(const toml::node& node, std::string_view expected) const {
    return fault_at(node, "invalid value: " + found_text(node) + ", expected " + std::string(expected));
  }

  template <typename Record>
  void read_table(const toml::node& node, std::string_view record_name, Record& record,
                  const std::vector<Field<Record>>& fields) const {
    const toml::table* table = node.as_table();
    if (table == nullptr) throw invalid_type(node, "struct " + std::string(record_name));
    std::vector<bool> present(fields.size(), false);
    // The table's keys in ascending byte order.
    for (auto&& [key, value] : *table) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key.str()) continue;
        present[i] = true;
        try {
          fields[i].read(record, value);
        } catch (Fault& fault) {
          fault.key_path.insert(fault.key_path.begin(), std::string(key.str()));
          throw;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (present[i]) continue;
      if (!fields[i].when_absent) throw fault_at(node, "missing field `" + std::string(fields[i].key) + "`");
      fields[i].when_absent(record);
    }
  }

  template <typename T>
  std::vector<T> sequence(const toml::node& node, const std::function<T(const toml::node&)>& element) const {
    const toml::array* array = node.as_array();
    if (array == nullptr) throw invalid_type(node, "a sequence");
    std::vector<T> values;
    values.reserve(array->size());
    for (const toml::node& item : *array) values.push_back(element(item));
    return values;
  }

  std::string string(const toml::node& node) const {
    if (const auto* value = node.as_string()) return value->get();
    throw invalid_type(node, "a string");
  }

  bool boolean(const toml::node& node) const {
    if (const auto* value = node.as_boolean()) return value->get();
    throw invalid_type(node, "a boolean");
  }

  std::uint64_t u64(const toml::node& node) const {
    const auto* value = node.as_integer();
    if (value == nullptr) throw invalid_type(node, "u64");
    if (value->get() < 0) throw invalid_value(node, "u64");
    return static_cast<std::uint64_t>(value->get());
  }

  std::uint16_t u16(const toml::node& node) const {
    const auto* value = node.as_integer();
    if (value == nullptr) throw invalid_type(node, "u16");
    if (value->get() < 0 || value->get() > std::numeric_limits<std::uint16_t>::max()) {
      throw invalid_value(node, "u16");
    }
    return static_cast<std::uint16_t>(value->get());
  }

  AuthResourceConfig resource(const toml::node& node) const {
    AuthResourceConfig entry;
    read_table<AuthResourceConfig>(
        node, "AuthResourceConfig", entry,
        {
            {"name", [&](AuthResourceConfig& r, const toml::node& n) { r.name = string(n); }},
            {"audience", [&](AuthResourceConfig& r, const toml::node& n) { r.audience = string(n); }},
            {"enabled", [&](AuthResourceConfig& r, const toml::node& n) { r.enabled = boolean(n); },
             [](AuthResourceConfig& r) { r.enabled = true; }},
        });
    return entry;
  }

  AuthConfig auth(const toml::node& node) const {
    AuthConfig auth;
    const std::function<std::uint16_t(const toml::node&)> port = [&](const toml::node& n) { return u16(n); };
    const std::function<std::string(const toml::node&)> text = [&](const toml::node& n) { return string(n); };
    const std::function<AuthResourceConfig(const toml::node&)> entry = [&](const toml::node& n) {
      return resource(n);
    };
    read_table<AuthConfig>(
        node, "AuthConfig", auth,
        {
            {"issuer", [&](AuthConfig& a, const toml::node& n) { a.issuer = string(n); }},
            {"client_id", [&](AuthConfig& a, const toml::node& n) { a.client_id = string(n); }},
            {"redirect_ports",
             [&](AuthConfig& a, const toml::node& n) { a.redirect_ports = sequence(n, port); }},
            {"audience", [&](AuthConfig& a, const toml::node& n) { a.audience = string(n); }},
            {"scopes", [&](AuthConfig& a, const toml::node& n) { a.scopes = sequence(n, text); }},
            {"resources", [&](AuthConfig& a, const toml::node& n) { a.resources = sequence(n, entry); },
             [](AuthConfig& a) { a.resources.clear(); }},
        });
    return auth;
  }

  OcrConfig ocr(const toml::node& node) const {
    OcrConfig ocr;
    auto text = [&](std::string OcrConfig::*field) {
      return [this, field](OcrConfig& o, const toml::node& n) { o.*field = string(n); };
    };
    auto number = [&](std::uint64_t OcrConfig::*field) {
      return [this, field](OcrConfig& o, const toml::node& n) { o.*field = u64(n); };
    };
    read_table<OcrConfig>(node, "OcrConfig", ocr,
                          {
                              {"base_url", text(&OcrConfig::base_url)},
                              {"health_path", text(&OcrConfig::health_path)},
                              {"submit_path", text(&OcrConfig::submit_path)},
                              {"status_path", text(&OcrConfig::status_path)},
                              {"result_path", text(&OcrConfig::result_path)},
                              {"max_upload_mb", number(&OcrConfig::max_upload_mb)},
                              {"poll_interval_seconds", number(&OcrConfig::poll_interval_seconds)},
                              {"task_timeout_seconds", number(&OcrConfig::task_timeout_seconds)},
                          });
    return ocr;
  }

  AsrConfig asr(const toml::node& node) const {
    AsrConfig asr = AsrConfig::defaults();
    auto keep = [](AsrConfig&) {};
    auto text = [&](std::string AsrConfig::*field) {
      return [this, field](AsrConfig& a, const toml::node& n) { a.*field = string(n); };
    };
    auto number = [&](std::uint64_t AsrConfig::*field) {
      return [this, field](AsrConfig& a, const toml::node& n) { a.*field = u64(n); };
    };
    read_table<AsrConfig>(node, "AsrConfig", asr,
                          {
                              {"base_url", text(&AsrConfig::base_url), keep},
                              {"audience", text(&AsrConfig::audience), keep},
                              {"health_path", text(&AsrConfig::health_path), keep},
                              {"upload_config_path", text(&AsrConfig::upload_config_path), keep},
                              {"submit_path", text(&AsrConfig::submit_path), keep},
                              {"status_path", text(&AsrConfig::status_path), keep},
                              {"result_path", text(&AsrConfig::result_path), keep},
                              {"cancel_path", text(&AsrConfig::cancel_path), keep},
                              {"max_upload_mb", number(&AsrConfig::max_upload_mb), keep},
                              {"task_timeout_seconds", number(&AsrConfig::task_timeout_seconds), keep},
                          });
    return asr;
  }

  ServicesConfig services(const toml::node& node) const {
    ServicesConfig services;
    read_table<ServicesConfig>(node, "ServicesConfig", services,
                               {
                                   {"ocr", [&](ServicesConfig& s, const toml::node& n) { s.ocr = ocr(n); }},
                                   {"asr", [&](ServicesConfig& s, const toml::node& n) { s.asr = asr(n); },
                                    [](ServicesConfig& s) { s.asr = AsrConfig::defaults(); }},
                               });
    return services;
  }

  NetworkConfig network(const toml::node& node) const {
    NetworkConfig network;
    read_table<NetworkConfig>(
        node, "NetworkConfig", network,
        {{"timeout_seconds", [&](NetworkConfig& c, const toml::node& n) { c.timeout_seconds = u64(n); }}});
    return network;
  }

  OutputConfig output(const toml::node& node) const {
    OutputConfig output;
    read_table<OutputConfig>(
        node, "OutputConfig", output,
        {{"default_format", [&](OutputConfig& c, const toml::node& n) { c.default_format = string(n); }}});
    return output;
  }

  const Positions& positions_;
};

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '"' || c == '\'';
}

// The fault of a text that is not TOML, with the reader's position turned into a span over the
// offending text where the reader points past it.
Fault syntax_fault(const toml::parse_error& error, std::string_view text, const Positions& positions) {
  const std::string description(error.description());
  std::size_t at = std::min(positions.offset(error.source().begin).value_or(text.size()), text.size());
  Span span{at, at};
  std::string message = description;

  if (description.find("is not representable in 64 bits") != std::string::npos) {
    message = "integer number overflowed";
    // The reader stops after the literal, which its description quotes.
    const auto open = description.find('\'');
    const auto close = description.find('\'', open + 1);
    if (open != std::string::npos && close != std::string::npos) {
      const std::size_t length = close - open - 1;
      span = Span{at >= length ? at - length : 0, at};
    }
  } else if (description.find("cannot redefine existing") != std::string::npos) {
    message = "duplicate key";
    if (at < text.size() && text[at] == '[') {
      // A repeated table header: the whole header.
      std::size_t end = at;
      while (end < text.size() && text[end] != '\n' && text[end] != ']') ++end;
      while (end < text.size() && text[end] == ']') ++end;
      span = Span{at, end};
    } else {
      // A repeated key: the reader points at the value; walk back over "=" to the key.
      std::size_t end = at;
      while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '=')) --end;
      std::size_t begin = end;
      while (begin > 0 && is_key_char(text[begin - 1])) --begin;
      if (begin < end) span = Span{begin, end};
    }
  }
  return Fault{std::move(message), span, {}};
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte that starts none).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// TOML allows characters beyond ASCII only inside strings and comments, and this version of the
// reader reaches undefined behaviour on some of them elsewhere (bare keys such as `[netéwork]`,
// text after a value, inside a bare value). So the text is walked once before it gets there,
// skipping comments and strings of the four kinds, and the first non-ASCII byte outside them is
// the fault. A quote opens a string only where the reader would take one: where a key or value
// starts (a line start, after `=`, `[`, `{` or `,`) or after the `.` of a dotted key; a quote
// inside a bare value (`2'''x`, `1.'x'`) is part of that value. Malformed strings are left to the
// reader, which reports them in its own words.
std::optional<Fault> non_ascii_outside_strings(std::string_view text) {
  std::size_t i = 0;
  bool string_may_start = true;
  bool in_value = false;   // after `=` (or in an array) rather than where a key goes
  std::vector<char> open;  // `[` of arrays and `{` of inline tables around the position
  const auto starts = [&](std::string_view delimiter) {
    return text.substr(i, delimiter.size()) == delimiter;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(c)), text.size() - i);
      return Fault{"invalid character outside a string or comment: only ASCII is allowed here",
                   Span{i, i + length},
                   {}};
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (string_may_start && (starts(R"(""")") || starts("'''"))) {
      // A multi-line string ends at the first run of three or more of its quotes; up to two more
      // quotes in that run belong to the string.
      const char quote = c;
      i += 3;
      while (i < text.size()) {
        if (quote == '"' && text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == quote && starts(std::string(3, quote))) {
          while (i < text.size() && text[i] == quote) ++i;
          break;
        }
        ++i;
      }
      string_may_start = false;
      continue;
    }
    if (string_may_start && (c == '"' || c == '\'')) {
      // A one-line string ends at its quote or, unterminated, at the line end.
      ++i;
      while (i < text.size() && text[i] != c && text[i] != '\n') {
        const bool escape = c == '"' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n';
        i += escape ? 2 : 1;
      }
      if (i < text.size() && text[i] == c) ++i;
      string_may_start = false;
      continue;
    }
    switch (c) {
      case '\n':
        if (open.empty()) in_value = false;
        break;
      case '=':
        in_value = true;
        break;
      case '[':
        if (in_value) open.push_back('[');  // else a table header, which holds a key
        break;
      case '{':
        if (in_value) {
          open.push_back('{');
          in_value = false;
        }
        break;
      case ',':
        if (!open.empty()) in_value = open.back() == '[';
        break;
      case ']':
      case '}':
        if (!open.empty() && open.back() == (c == ']' ? '[' : '{')) {
          open.pop_back();
          in_value = true;
        }
        break;
      default:
        break;
    }
    if (c != ' ' && c != '\t' && c != '\r') {
      string_may_start = c == '\n' || c == '=' || c == '[' || c == '{' || c == ',' || (c == '.' && !in_value);
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::string ConfigTextError::text_form() const {
  std::string out;
  if (!span) {
    out = message + "\n";
    if (!key_path.empty()) {
      out += "in `";
      for (std::size_t i = 0; i < key_path.size(); ++i) {
        if (i > 0) out += '.';
        out += key_path[i];
      }
      out += "`\n";
    }
    return out;
  }
  const std::size_t begin = std::min(span->begin, source.size());
  const std::size_t previous_break = begin == 0 ? std::string::npos : source.rfind('\n', begin - 1);
  const std::size_t line_start = previous_break == std::string::npos ? 0 : previous_break + 1;
  std::size_t line_end = source.find('\n', begin);
  if (line_end == std::string::npos) line_end = source.size();
  std::size_t line_number = 1;
  for (std::size_t i = 0; i < begin; ++i) line_number += source[i] == '\n' ? 1 : 0;
  std::size_t column = 1;
  for (std::size_t i = line_start; i < begin; ++i) {
    if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) ++column;  // characters, not bytes
  }

  std::string_view line_text = std::string_view(source).substr(line_start, line_end - line_start);
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  const std::size_t text_end = line_start + line_text.size();
  const std::size_t caret_end = std::min(std::max(span->end, begin), text_end);
  const std::size_t carets = std::max<std::size_t>(1, caret_end > begin ? caret_end - begin : 0);

  const std::string number = std::to_string(line_number);
  const std::string gutter(number.size() + 1, ' ');
  out += "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + "|\n";
  out += number + " | " + std::string(line_text) + "\n";
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message + "\n";
  return out;
}

std::variant<Config, ConfigTextError> parse_config_text(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  const Positions positions(text);
  auto to_error = [&](Fault fault) {
    return ConfigTextError{std::move(fault.message), fault.span, std::move(fault.key_path),
                           std::string(text)};
  };

  if (auto fault = non_ascii_outside_strings(text)) return to_error(std::move(*fault));
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return to_error(syntax_fault(parsed.error(), text, positions));
  try {
    return ShapeReader(positions).read_config(parsed.table());
  } catch (Fault& fault) {
    return to_error(std::move(fault));
  }
}

}  // namespace corvane::cvcli
