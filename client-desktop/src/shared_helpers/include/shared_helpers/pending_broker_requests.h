// Registration of a pending link-broker token request: the broker's table maps request ids to
// one-shot reply channels and holds at most kMaxPendingBrokerRequests entries.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/poisonable_mutex.h"

namespace corvane::client {

inline constexpr std::size_t kMaxPendingBrokerRequests = 64;

template <typename Channel>
using PendingBrokerRequests = std::map<std::string, Channel, std::less<>>;

// `table` is the result of taking the table's lock. Registers `channel` under `request_id` and
// answers true; refuses (false) when the lock's last holder failed, the table is full or the id
// is already pending. A refused channel is dropped here, which closes it for its waiter. The lock
// is released before returning either way.
template <typename Channel>
bool register_pending_broker_request(
    Result<typename PoisonableMutex<PendingBrokerRequests<Channel>>::Guard> table,
    std::string_view request_id, Channel channel) {
  if (!table.ok()) return false;
  auto& pending = **table;
  if (pending.size() >= kMaxPendingBrokerRequests) return false;
  if (pending.find(request_id) != pending.end()) return false;
  pending.emplace(std::string(request_id), std::move(channel));
  return true;
}

}  // namespace corvane::client
