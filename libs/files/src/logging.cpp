/*
 * Filters log events and writes them to a log file and to stdout through one process-wide
 * Pipeline. install_logging publishes the pipeline through an atomic pointer; until then log_event
 * drops what it is given and log_enabled answers false. log_event asks the LogFilter, replaces an
 * event that holds a secret, and then formats one line per output. The filter combines thresholds
 * for target prefixes with a catch-all.
 */
#include "files/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/debug_text.h"
#include "base/redaction.h"
#include "base/rfc3339.h"
#include "platform/environment.h"

namespace corvane {

namespace {

// The threshold of a level name: the level's rank, or kOff.
std::optional<int> parse_threshold(std::string_view text) {
  // Lowercased first, so "WARN" and "warn" mean the same. An unknown name gives nothing, which
  // makes LogFilter::parse skip its entry.
  const std::string lower = ascii_lowercase(text);
  if (lower == "trace") return static_cast<int>(LogLevel::trace);
  if (lower == "debug") return static_cast<int>(LogLevel::debug);
  if (lower == "info") return static_cast<int>(LogLevel::info);
  if (lower == "warn") return static_cast<int>(LogLevel::warn);
  if (lower == "error") return static_cast<int>(LogLevel::error);
  if (lower == "off") return LogFilter::kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Relies on the enum's values growing with severity. kOff goes through the same comparison, so it
// has to rank above error.
bool passes(LogLevel level, int threshold) {
  return static_cast<int>(level) >= threshold;
}

std::string_view level_color(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "\x1b[35m";
    case LogLevel::debug:
      return "\x1b[34m";
    case LogLevel::info:
      return "\x1b[32m";
    case LogLevel::warn:
      return "\x1b[33m";
    case LogLevel::error:
      return "\x1b[31m";
  }
  return "";
}

// The config is not changed after installation, so threads read it without a lock. The mutex is
// for stdout alone.
struct Pipeline {
  LoggingConfig config;
  std::mutex stdout_mutex;
};

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

// Installed once; kept alive for the process (events may arrive from any thread until exit).
std::atomic<Pipeline*>& installed() {
  static std::atomic<Pipeline*> pipeline{nullptr};
  return pipeline;
}

std::string current_time_text() {
  try {
    return rfc3339_now_micros_z();
  } catch (...) {
    // A time that cannot be read must not cost the event, nor throw into the code that logs.
    return "<unknown time>";
  }
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "TRACE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      // The leading space here and in WARN pads the text to five characters, so that the targets
      // line up.
      return " INFO";
    case LogLevel::warn:
      return " WARN";
    case LogLevel::error:
      return "ERROR";
  }
  return "ERROR";
}

// The true marks the value as quoted, so format_log_line passes it through debug_quoted.
LogField text_field(std::string_view name, std::string_view value) {
  return LogField{std::string(name), std::string(value), true};
}

// Reads a comma-separated list and skips entries it does not understand. From "warn, net=debug,
// db=loud" it takes warn as the catch-all and debug for net, and drops db because "loud" is no
// level.
LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view entry = trim(directives.substr(0, comma));
    // The last entry needs its own case: npos + 1 wraps to 0, and the same text would be read
    // again without end.
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // A later bare level replaces an earlier one.
      if (auto threshold = parse_threshold(entry)) filter.catch_all_ = *threshold;
      continue;
    }
    const std::string_view target = trim(entry.substr(0, eq));
    const auto threshold = parse_threshold(trim(entry.substr(eq + 1)));
    if (target.empty() || !threshold) continue;
    filter.targets_.push_back(Directive{std::string(target), *threshold});
  }
  return filter;
}

LogFilter LogFilter::standard(const std::optional<std::string>& variable_value) {
  LogFilter filter = variable_value ? parse(*variable_value) : LogFilter();
  // Set after parsing, so the variable can change the level of named targets, while all others
  // stay at info.
  filter.catch_all_ = static_cast<int>(LogLevel::info);
  return filter;
}

// The longest matching prefix decides, and the earlier entry wins between equal lengths. With
// "net=warn,net::tls=trace", the target "net::tls::io" gets trace and "net::http" gets warn. The
// match is on plain text, so "net" also covers "network".
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : targets_) {
    if (target.substr(0, d.target.size()) == d.target &&
        (best == nullptr || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  if (best != nullptr) return passes(level, best->threshold);
  // Without a matching entry or a catch-all, errors alone pass.
  return passes(level, catch_all_.value_or(static_cast<int>(LogLevel::error)));
}

LoggingConfig standard_logging_config(std::shared_ptr<SharedLogFile> file) {
  LoggingConfig config;
  config.filter = LogFilter::standard(platform::get_env(kLogFilterVariable));
  config.file = std::move(file);
  const auto no_color = platform::get_env("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves the colors on.
  config.stdout_color = !(no_color && !no_color->empty());
  return config;
}

// The first call wins. A later one returns false and its config is dropped.
bool install_logging(LoggingConfig config) {
  // Makes the test and the store below one step, so two callers cannot both install.
  std::lock_guard lock(install_mutex());
  if (installed().load() != nullptr) return false;
  installed().store(new Pipeline{std::move(config), {}});
  return true;
}

bool logging_installed() {
  return installed().load() != nullptr;
}

void reset_logging_for_testing() {
  std::lock_guard lock(install_mutex());
  // Tests call this while no other thread logs.
  delete installed().exchange(nullptr);
}

std::string format_log_line(std::string_view time_text, LogLevel level, std::string_view target,
                            std::string_view message, std::span<const LogField> fields, bool color) {
  // Without color a line reads "<time>  INFO app: started port=80". With color, each colored part
  // is reset before the space or text that follows, so no style runs into the message.
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (color) line += "\x1b[2m";
  line += time_text;
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += level_color(level);
  line += log_level_text(level);
  if (color) line += "\x1b[0m";
  line += ' ';
  if (color) line += "\x1b[2m";
  line += target;
  line += ':';
  if (color) line += "\x1b[0m";
  line += ' ';
  line += message;
  for (const LogField& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (f.quoted) {
      line += debug_quoted(f.value);
    } else {
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

bool log_enabled(LogLevel level, std::string_view target) {
  const Pipeline* pipeline = installed().load();
  return pipeline != nullptr && pipeline->config.filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields) {
  Pipeline* pipeline = installed().load();
  if (pipeline == nullptr || !pipeline->config.filter.enabled(level, target)) return;
  // An event that holds a secret's value keeps its time, level and target; its message and
  // fields give way to the redaction text.
  const std::string event = format_log_line("", level, "", message, fields, false);
  if (holds_secret_value(event)) {
    message = kRedactedLine;
    fields = {};
  }
  // Taken once, so both outputs show the same time for an event.
  const std::string time = current_time_text();
  if (pipeline->config.file) {
    const std::string line = format_log_line(time, level, target, message, fields, false);
    if (auto status = pipeline->config.file->write_all(line); !status) {
      // Goes straight to stderr, since logging the failure would lead back to the same file.
      std::fprintf(stderr, "failed to write log line: %s\n", status.error().message().c_str());
    }
  }
  if (pipeline->config.stdout_layer) {
    const std::string line =
        format_log_line(time, level, target, message, fields, pipeline->config.stdout_color);
    // Keeps lines of different threads from mixing. The line is formatted before the lock is
    // taken, so the lock is held just for the output.
    std::lock_guard lock(pipeline->stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace corvane
