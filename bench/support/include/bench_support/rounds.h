// The reporting shared by the benchmarks: each runs its subject and a reference round by round,
// interleaved, so that drift of a shared machine falls on both alike, and reports the ratio of
// every round as min/median/max, with the load the machine had.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"

namespace corvane::bench {

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};

// The value at fraction `p` (0..1) of the sorted values (nearest rank); 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

inline Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), percentile(values, 0.5), values.back()};
}

// "1.23/1.45/1.67" with `precision` decimals.
inline std::string spread_text(const Spread& spread, int precision = 2) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f/%.*f/%.*f", precision, spread.min, precision, spread.median,
                precision, spread.max);
  return text;
}

// The 1, 5 and 15 minute load averages, or "unknown".
inline std::string load_average() {
  auto text = platform::read_file_bounded("/proc/loadavg", 256);
  if (!text) return "unknown";
  std::string fields;
  int count = 0;
  for (std::size_t at = 0; at < text->size() && count < 3;) {
    const std::size_t end = std::min(text->find(' ', at), text->size());
    if (end > at) {
      fields += (count > 0 ? " " : "") + text->substr(at, end - at);
      ++count;
    }
    at = end + 1;
  }
  return fields;
}

// The 1 minute load average, or a negative value when it is unknown.
inline double load_one_minute() {
  const std::string fields = load_average();
  char* end = nullptr;
  const double load = std::strtod(fields.c_str(), &end);
  return end != fields.c_str() ? load : -1;
}

// Prints the load line every benchmark starts and ends its report with.
inline void print_load(const char* when) {
  std::printf("load average %s: %s (%u processors)\n", when, load_average().c_str(),
              static_cast<unsigned>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace corvane::bench
