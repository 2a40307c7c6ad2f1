// Structured logging: one line per event with time, level, target and named fields.
//
// Line format (both layers):
//   2025-01-31T08:15:02.123456Z  INFO corvane_vpn_helper: Helper ready pid=42 path="C:\\x"
// the UTC time with six fractional digits and "Z" ("<unknown time>" without a clock), the level
// in five characters, the target (the component path of the code that logged), ": ", the
// message, then each field as " name=value": text values in double quotes with escapes, other
// values as they display. The file layer never writes colour codes; the standard-output layer
// colours the level unless NO_COLOR holds a non-empty value.
//
// The process installs one pipeline, once (install_logging); before that, and when a second
// pipeline is offered, events are dropped silently. A line whose file write fails is lost and
// the failure is reported on standard error. Secrets never belong in a message or a field; an
// event that holds one anyway (by the rules of base/redaction.h: a secret's value, not a mere
// name) is written with "[REDACTED: sensitive line removed]" as its message and no fields.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "files/rotating_log_file.h"

namespace corvane {

enum class LogLevel { trace, debug, info, warn, error };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view log_level_text(LogLevel level);

struct LogField {
  std::string name;
  std::string value;
  bool quoted = false;  // text: written in double quotes with escapes
};

// A text value, written quoted with escapes.
LogField text_field(std::string_view name, std::string_view value);

// A value written as it displays (numbers, booleans, durations as text, ...).
template <typename T>
LogField display_field(std::string_view name, const T& value) {
  return LogField{std::string(name), fmt::format("{}", value), false};
}

// Which events pass: directives per target (a directive for "a::b" also covers "a::b::c" and
// every target that starts with its text; the longest match wins) over a catch-all level.
class LogFilter {
 public:
  // Comma-separated directives, each "target=level" or a bare level (the catch-all); levels
  // trace, debug, info, warn, error, off in any letter case; malformed entries are skipped.
  static LogFilter parse(std::string_view directives);

  // The filter of both programs: the per-target directives of the filter variable, and INFO
  // for everything else (a catch-all directive in the variable is replaced by INFO).
  static LogFilter standard(const std::optional<std::string>& variable_value);

  // Without any directive only ERROR passes.
  bool enabled(LogLevel level, std::string_view target) const;

  // The threshold that lets nothing pass.
  static constexpr int kOff = 5;

 private:
  struct Directive {
    std::string target;
    int threshold;  // the lowest LogLevel that passes, or kOff
  };
  std::optional<int> catch_all_;
  std::vector<Directive> targets_;
};

// The environment variable that holds the filter directives.
inline constexpr std::string_view kLogFilterVariable = "CORVANE_LOG";

struct LoggingConfig {
  LogFilter filter;
  std::shared_ptr<SharedLogFile> file;  // the file layer; none when null
  bool stdout_layer = true;
  bool stdout_color = true;
};

// The standard pipeline of a program: the filter from CORVANE_LOG, the given file layer, and
// a standard-output layer coloured unless NO_COLOR is set to a non-empty value.
LoggingConfig standard_logging_config(std::shared_ptr<SharedLogFile> file);

// Installs the process's pipeline; false (and the config is dropped) when one exists already.
bool install_logging(LoggingConfig config);
// Whether the process has its pipeline.
bool logging_installed();

// Formats one event's line, ending in a line feed.
std::string format_log_line(std::string_view time_text, LogLevel level, std::string_view target,
                            std::string_view message, std::span<const LogField> fields, bool color);

bool log_enabled(LogLevel level, std::string_view target);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields);

inline void log_event(LogLevel level, std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}
inline void log_error(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message,
                      std::initializer_list<LogField> fields = {}) {
  log_event(LogLevel::debug, target, message, fields);
}

// Tests only, while no other thread logs: removes the installed pipeline.
void reset_logging_for_testing();

}  // namespace corvane
