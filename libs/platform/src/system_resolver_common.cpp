// The system resolver's parts that do not depend on the system: the DNS query's wire form and the
// count of cache flushes.
#include <atomic>

#include "platform/system_resolver.h"
#include "system_resolver_common.h"

namespace corvane::platform {
namespace {

std::atomic<std::uint64_t> flush_count{0};

}  // namespace

std::string dns_a_query(std::uint16_t id, std::string_view name) {
  std::string query;
  query += static_cast<char>(id >> 8);
  query += static_cast<char>(id & 0xff);
  query += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return {};
    query += static_cast<char>(label.size());
    query += label;
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  query += std::string("\x00\x00\x01\x00\x01", 5);
  return query;
}

void count_resolver_cache_flush() {
  flush_count.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t resolver_cache_flush_count() {
  return flush_count.load(std::memory_order_relaxed);
}

}  // namespace corvane::platform
