// Ending the helper's own tunnel processes that no supervisor tracks any more, optionally sparing
// the one the caller still supervises, confirmed by a fresh listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "helper_contracts/async_mutex.h"

namespace corvane::helper {

struct OrphanCleanupLimits {
  std::chrono::milliseconds verify_window{750};
  std::chrono::milliseconds verify_poll{50};
  std::chrono::milliseconds gate_wait{2000};
  std::chrono::milliseconds work_limit{5000};
};

inline constexpr std::size_t kStillAlivePidsNamed = 16;

// The process-wide gate shared by the orphan clean-up and the pre-start process and adapter
// clean-up of tunnel start: the two never run at once.
AsyncMutex& tunnel_cleanup_gate();

// Blocking. Lists, terminates each owned process except `except_pid` once, then lists again
// until none is left or the verification window passes.
Status cleanup_orphan_zet_processes(std::optional<std::uint32_t> except_pid,
                                    const OrphanCleanupLimits& limits = {});

// The blocking form behind tunnel_cleanup_gate with a gate wait and a work time-out.
boost::asio::awaitable<Status> run_orphan_zet_cleanup(boost::asio::thread_pool& pool,
                                                      std::optional<std::uint32_t> except_pid,
                                                      const OrphanCleanupLimits& limits);

}  // namespace corvane::helper
