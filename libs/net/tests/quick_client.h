// Client settings for tests against loopback peers: short, bounded waits.
#pragma once

#include <chrono>

#include "net/http_client.h"

namespace corvane::net {

inline ClientOptions quick(Milliseconds timeout = Milliseconds(5'000)) {
  ClientOptions options;
  options.connect_timeout = Milliseconds(2'000);
  options.timeout = timeout;
  return options;
}

}  // namespace corvane::net
