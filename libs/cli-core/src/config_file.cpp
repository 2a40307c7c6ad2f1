/*
 * Parses TOML text into a document tree, then walks that tree into a `Config`, checking the kind
 * and range of each known value. Every table goes through one generic routine driven by a list of
 * fields, each with a key, a reader and, if the key is optional, an action for its absence. A
 * shape fault is thrown where it is found and gathers its key path on the way out; the entry
 * function catches it and returns it in the same form as a syntax fault. Reported spans are byte
 * offsets into the text after the byte-order mark, which the error carries along so it can quote
 * the line.
 */
#include "cli_core/config_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "base/debug_text.h"
#include "toml_document.h"

namespace corvane::cvcli {
namespace {

using Span = ConfigTextError::Span;
using toml::Document;
using Node = toml::Document::NodeId;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A shape fault; thrown inside this file only and turned into a `ConfigTextError` at its edge.
struct Fault {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> key_path;
};

// Shortest text that reads back to the same value, with ".0" added when nothing else marks it as
// floating point: 30.0 is first written "30" and becomes "30.0", while 100000.0 is written "1e+05"
// and stays so.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// Reads one parsed document without changing it. The value readers either return a complete value
// or throw a `Fault`, so a half-filled record never reaches the caller.
class ShapeReader {
 public:
  explicit ShapeReader(const Document& document) : doc_(document) {}

  Config read_config() const {
    const Node root = Document::kRoot;
    Config config;
    // The absence action for `environment` below does nothing, so this value is what remains when
    // the key is left out.
    config.environment = Config::defaults().environment;
    config.services.asr = AsrConfig::defaults();
    read_table<Config>(
        root, "Config", config,
        {
            {"environment", [&](Config& c, Node n) { c.environment = string(n); }, [](Config&) {}},
            {"auth", [&](Config& c, Node n) { c.auth = auth(n); }},
            {"services", [&](Config& c, Node n) { c.services = services(n); }},
            {"network", [&](Config& c, Node n) { c.network = network(n); }},
            {"output", [&](Config& c, Node n) { c.output = output(n); }},
        });
    return config;
  }

 private:
  // One known key of a table. `key` is only a view, so it must refer to text that outlives the
  // field; the lists below pass string literals. Whether `when_absent` holds a function decides
  // whether the key is optional, even if that function does nothing.
  template <typename Record>
  struct Field {
    Field(std::string_view key, std::function<void(Record&, const Node)> read,
          std::function<void(Record&)> when_absent = {})
        : key(key), read(std::move(read)), when_absent(std::move(when_absent)) {}

    std::string_view key;
    std::function<void(Record&, const Node)> read;
    // Applied when the key is absent; a field without one is required.
    std::function<void(Record&)> when_absent;
  };

  // The key path starts empty because a value does not know its own key; each enclosing
  // `read_table` adds one while the fault passes through.
  Fault fault_at(Node node, std::string message) const {
    const toml::Span span = doc_.span(node);
    return Fault{std::move(message), Span{span.begin, span.end}, {}};
  }

  std::string found_text(Node node) const {
    switch (doc_.kind(node)) {
      case toml::Kind::table:
        return "map";
      case toml::Kind::array:
        return "sequence";
      case toml::Kind::string:
        return "string " + corvane::debug_quoted(doc_.string_value(node));
      case toml::Kind::integer:
        return "integer `" + std::to_string(doc_.integer_value(node)) + "`";
      case toml::Kind::floating:
        return "floating point `" + float_text(doc_.float_value(node)) + "`";
      case toml::Kind::boolean:
        return doc_.boolean_value(node) ? "boolean `true`" : "boolean `false`";
      case toml::Kind::date:
        return "date `" + doc_.date_time_text(node) + "`";
      case toml::Kind::time:
        return "time `" + doc_.date_time_text(node) + "`";
      case toml::Kind::date_time:
        return "date-time `" + doc_.date_time_text(node) + "`";
    }
    return "none";
  }
  // For a value of the wrong kind, e.g. "invalid type: boolean `true`, expected u64".
  Fault invalid_type(Node node, std::string_view expected) const {
    return fault_at(node, "invalid type: " + found_text(node) + ", expected " + std::string(expected));
  }
  // For the right kind but out of range, e.g. "invalid value: integer `-1`, expected u64".
  Fault invalid_value(Node node, std::string_view expected) const {
    return fault_at(node, "invalid value: " + found_text(node) + ", expected " + std::string(expected));
  }

  // Works in two passes: present keys first, then absent ones, and the first fault ends the
  // reading. A file with `environment = 5` and no `[output]` therefore reports the wrong type, not
  // the missing table. Because present keys come in byte order, a bad `client_id` is reported
  // before a bad `issuer` even when `issuer` is written first.
  template <typename Record>
  void read_table(Node node, std::string_view record_name, Record& record,
                  const std::vector<Field<Record>>& fields) const {
    if (doc_.kind(node) != toml::Kind::table) throw invalid_type(node, "struct " + std::string(record_name));
    std::vector<bool> present(fields.size(), false);
    // The table's keys in ascending byte order.
    for (const auto& [key, value] : doc_.members(node)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A key that matches no field falls through the whole loop, which is how unknown keys are
        // ignored.
        if (fields[i].key != key) continue;
        present[i] = true;
        try {
          fields[i].read(record, value);
        } catch (Fault& fault) {
          // Keys go in at the front because the innermost table catches first: a bad time-out adds
          // "timeout_seconds", then the top level puts "network" before it. Catching by reference
          // and rethrowing with a bare `throw` passes on the same, now longer, object.
          fault.key_path.insert(fault.key_path.begin(), std::string(key));
          throw;
        }
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (present[i]) continue;
      // Thrown outside the `try` above, so this table does not add the missing key to the path.
      // Without `issuer`, the message names the field, the path is just "auth" and the span is
      // that of the table.
      if (!fields[i].when_absent) throw fault_at(node, "missing field `" + std::string(fields[i].key) + "`");
      fields[i].when_absent(record);
    }
  }

  // Elements are read in order and the first bad one ends the reading. Its index is not added to
  // the key path: a bad third port gives "auth.redirect_ports", and only the span points at the
  // element. An empty array is accepted.
  template <typename T>
  std::vector<T> sequence(Node node, const std::function<T(Node)>& element) const {
    if (doc_.kind(node) != toml::Kind::array) throw invalid_type(node, "a sequence");
    const std::vector<Node> items = doc_.elements(node);
    std::vector<T> values;
    values.reserve(items.size());
    for (const Node item : items) values.push_back(element(item));
    return values;
  }

  std::string string(Node node) const {
    if (doc_.kind(node) == toml::Kind::string) return doc_.string_value(node);
    throw invalid_type(node, "a string");
  }

  bool boolean(Node node) const {
    if (doc_.kind(node) == toml::Kind::boolean) return doc_.boolean_value(node);
    throw invalid_type(node, "a boolean");
  }

  // The document holds integers as signed 64-bit values, so only the lower bound needs a check.
  // Floating-point values are not converted: `30.0` is refused as a wrong type.
  std::uint64_t u64(Node node) const {
    if (doc_.kind(node) != toml::Kind::integer) throw invalid_type(node, "u64");
    const std::int64_t value = doc_.integer_value(node);
    if (value < 0) throw invalid_value(node, "u64");
    return static_cast<std::uint64_t>(value);
  }

  std::uint16_t u16(Node node) const {
    if (doc_.kind(node) != toml::Kind::integer) throw invalid_type(node, "u16");
    const std::int64_t value = doc_.integer_value(node);
    // Checked before the cast, which would silently turn 65536 into 0. The accepted range is 0 to
    // 65535.
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) throw invalid_value(node, "u16");
    return static_cast<std::uint16_t>(value);
  }

  // Blank names and audiences are accepted here; `effective_auth_resources` skips such entries
  // later.
  AuthResourceConfig resource(Node node) const {
    AuthResourceConfig entry;
    read_table<AuthResourceConfig>(
        node, "AuthResourceConfig", entry,
        {
            {"name", [&](AuthResourceConfig& r, Node n) { r.name = string(n); }},
            {"audience", [&](AuthResourceConfig& r, Node n) { r.audience = string(n); }},
            {"enabled", [&](AuthResourceConfig& r, Node n) { r.enabled = boolean(n); },
             [](AuthResourceConfig& r) { r.enabled = true; }},
        });
    return entry;
  }

  AuthConfig auth(Node node) const {
    AuthConfig auth;
    // Declared as `std::function` rather than `auto` because `sequence` deduces its element type
    // from this parameter, and a plain lambda would not match. They capture locals by reference,
    // which holds because `read_table` runs them before this function returns.
    const std::function<std::uint16_t(Node)> port = [&](Node n) { return u16(n); };
    const std::function<std::string(Node)> text = [&](Node n) { return string(n); };
    const std::function<AuthResourceConfig(Node)> entry = [&](Node n) { return resource(n); };
    read_table<AuthConfig>(
        node, "AuthConfig", auth,
        {
            {"issuer", [&](AuthConfig& a, Node n) { a.issuer = string(n); }},
            {"client_id", [&](AuthConfig& a, Node n) { a.client_id = string(n); }},
            {"redirect_ports", [&](AuthConfig& a, Node n) { a.redirect_ports = sequence(n, port); }},
            {"audience", [&](AuthConfig& a, Node n) { a.audience = string(n); }},
            {"scopes", [&](AuthConfig& a, Node n) { a.scopes = sequence(n, text); }},
            {"resources", [&](AuthConfig& a, Node n) { a.resources = sequence(n, entry); },
             [](AuthConfig& a) { a.resources.clear(); }},
        });
    return auth;
  }

  // No field has an absence action, so every key is required and the zeros and empty strings of
  // the fresh record cannot survive a successful read.
  OcrConfig ocr(Node node) const {
    OcrConfig ocr;
    // Builds a reader for one member. The returned lambda copies `field`, since that parameter is
    // gone by the time the reader runs; capturing it by reference would leave it dangling.
    auto text = [&](std::string OcrConfig::*field) {
      return [this, field](OcrConfig& o, Node n) { o.*field = string(n); };
    };
    auto number = [&](std::uint64_t OcrConfig::*field) {
      return [this, field](OcrConfig& o, Node n) { o.*field = u64(n); };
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

  AsrConfig asr(Node node) const {
    // The defaults go in first and present keys overwrite them: a table with only `base_url` still
    // gets `max_upload_mb` 2048.
    AsrConfig asr = AsrConfig::defaults();
    // Does nothing, but its presence marks a field as optional; without it the key would become
    // required.
    auto keep = [](AsrConfig&) {};
    auto text = [&](std::string AsrConfig::*field) {
      return [this, field](AsrConfig& a, Node n) { a.*field = string(n); };
    };
    auto number = [&](std::uint64_t AsrConfig::*field) {
      return [this, field](AsrConfig& a, Node n) { a.*field = u64(n); };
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

  ServicesConfig services(Node node) const {
    ServicesConfig services;
    read_table<ServicesConfig>(node, "ServicesConfig", services,
                               {
                                   {"ocr", [&](ServicesConfig& s, Node n) { s.ocr = ocr(n); }},
                                   {"asr", [&](ServicesConfig& s, Node n) { s.asr = asr(n); },
                                    [](ServicesConfig& s) { s.asr = AsrConfig::defaults(); }},
                               });
    return services;
  }

  NetworkConfig network(Node node) const {
    NetworkConfig network;
    read_table<NetworkConfig>(
        node, "NetworkConfig", network,
        {{"timeout_seconds", [&](NetworkConfig& c, Node n) { c.timeout_seconds = u64(n); }}});
    return network;
  }

  OutputConfig output(Node node) const {
    OutputConfig output;
    read_table<OutputConfig>(
        node, "OutputConfig", output,
        {{"default_format", [&](OutputConfig& c, Node n) { c.default_format = string(n); }}});
    return output;
  }

  // Borrowed, so the document must outlive the reader.
  const Document& doc_;
};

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
  // Clamped so that a span at or past the end of the text still quotes a line and the loops below
  // stay inside `source`.
  const std::size_t begin = std::min(span->begin, source.size());
  // At offset 0, `begin - 1` would wrap around and the search would cover the whole text. Starting
  // one byte before the fault also keeps a span that begins on a line feed on the line which that
  // line feed ends.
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
  // With CRLF line ends the carriage return is still part of the line; it is dropped from the
  // quoted text and from the caret range.
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  const std::size_t text_end = line_start + line_text.size();
  // A span over several lines is cut at the end of its first line, the only one quoted.
  const std::size_t caret_end = std::min(std::max(span->end, begin), text_end);
  // An empty span still gets one caret. The comparison comes before the subtraction because
  // `caret_end` can lie before `begin`, for instance when the fault sits on the removed carriage
  // return, and the unsigned difference would wrap.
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
  // Done before parsing and before any error is built, so the spans and the copied `source` count
  // from the same first byte.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  auto to_error = [&](Fault fault) {
    return ConfigTextError{std::move(fault.message), fault.span, std::move(fault.key_path),
                           std::string(text)};
  };
  auto parsed = toml::parse_toml(text);
  if (auto* fault = std::get_if<toml::SyntaxFault>(&parsed)) {
    // A syntax fault has no key path, since no table has been read yet.
    return to_error(Fault{std::move(fault->message), Span{fault->span.begin, fault->span.end}, {}});
  }
  try {
    // The temporary reader refers to `parsed`, which lives until this function returns; the result
    // is a `Config` with its own copies.
    return ShapeReader(std::get<Document>(parsed)).read_config();
  } catch (Fault& fault) {
    return to_error(std::move(fault));
  }
}

}  // namespace corvane::cvcli
