// Tests only: room for the descriptors a test holds at once. A test of hundreds of connections
// holds several descriptors per connection (its own end, the server's, the upstream's); a shell's
// soft limit of 1024 open files would stall it. Windows sockets have no such per-process limit.
#pragma once

#include <cstdint>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace corvane::platform::testing {

// Raises the soft open-file limit towards `wanted` (never above the hard limit, never lowering
// it) and answers the limit now in force.
inline std::uint64_t raise_open_file_limit(std::uint64_t wanted) {
#ifdef _WIN32
  return wanted;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

}  // namespace corvane::platform::testing
