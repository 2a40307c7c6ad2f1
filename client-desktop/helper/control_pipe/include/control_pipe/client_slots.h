// The control pipe's sessions, shared fairly between the accounts of its clients.
//
// The pipe serves a bounded number of sessions at once (ListenerTimings::max_clients). Without a
// fair share, a few users who take every instance as soon as it comes free keep every other
// user's client out. So:
//   - each account holds at most `per_account` sessions (the helper's own account, which can stop
//     or replace the helper anyway, has no such limit); a new connection of an account at that
//     limit closes that account's session that has waited longest for its next request;
//   - when all `total` sessions are taken, a new connection takes the place of an idle session of
//     the account that holds the most: its own account's when no other holds at least two more
//     than it does (its newest connection then replaces its longest-waiting one), else the
//     largest such other account's. So an account with fewer sessions than another always gets
//     in, however many accounts compete, and no account is pushed below the newcomer's share.
// Only a session that waits for its next request is ever closed for another; when every session
// that could give way is executing a command, the new connection is refused.
//
// Threading: `admit` and the leases' release may run on any thread; a lease is otherwise used by
// its session on the helper's io_context (one thread), where an eviction's cancel is posted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace corvane::helper {

class ClientSlots : public std::enable_shared_from_this<ClientSlots> {
 public:
  class Lease;

  enum class Refusal {
    none,
    // The account holds `per_account` sessions, all executing a command.
    account_busy,
    // All `total` sessions are taken and none that could give way is idle.
    all_busy,
  };

  struct Admission {
    std::shared_ptr<Lease> lease;  // null when refused
    Refusal refusal = Refusal::none;
  };

  static std::shared_ptr<ClientSlots> create(std::size_t total, std::size_t per_account,
                                             std::uint32_t unlimited_account) {
    return std::shared_ptr<ClientSlots>(new ClientSlots(total, per_account, unlimited_account));
  }

  // A session slot for a connection of `account`, or a refusal. Making room closes an idle
  // session: its lease is marked evicted and its cancel (Lease::on_evict) is posted to its
  // executor.
  Admission admit(std::uint32_t account, const boost::asio::any_io_executor& executor);

  // Sessions of `account`, and of all accounts, that have not been told to close.
  std::size_t sessions_of(std::uint32_t account) const;
  std::size_t sessions() const;

 private:
  ClientSlots(std::size_t total, std::size_t per_account, std::uint32_t unlimited_account)
      : total_(total), per_account_(per_account), unlimited_account_(unlimited_account) {}
  void release(Lease* lease);
  // Under the mutex.
  std::size_t open_of(std::uint32_t account) const;
  Lease* longest_idle_of(std::uint32_t account) const;
  Lease* make_room_for(std::uint32_t account) const;

  const std::size_t total_;
  const std::size_t per_account_;
  const std::uint32_t unlimited_account_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::vector<Lease*>> leases_;
  std::size_t open_ = 0;  // leases not evicted, over all accounts
};

// Held by one session for its whole life; dropping it frees the slot.
class ClientSlots::Lease : public std::enable_shared_from_this<ClientSlots::Lease> {
 public:
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Idle: the session waits for the client's next request (it does from the start). Not idle: it
  // executes a request or writes the reply, and is never closed for another connection then.
  void set_idle(bool idle);
  // The session has been told to close to make room; it ends at its next step without a reply.
  bool evicted() const;
  // What closing the idle session does (cancel its pending read). Set and cleared on the
  // session's executor; a cancel posted before it was cleared finds nothing to run.
  void on_evict(std::function<void()> cancel) { cancel_ = std::move(cancel); }

 private:
  friend class ClientSlots;
  Lease(std::shared_ptr<ClientSlots> slots, std::uint32_t account, boost::asio::any_io_executor executor)
      : slots_(std::move(slots)), account_(account), executor_(std::move(executor)) {}

  std::shared_ptr<ClientSlots> slots_;
  const std::uint32_t account_;
  const boost::asio::any_io_executor executor_;
  // Guarded by the slots' mutex.
  bool idle_ = true;
  bool evicted_ = false;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  // Touched on the executor only.
  std::function<void()> cancel_;
};

}  // namespace corvane::helper
