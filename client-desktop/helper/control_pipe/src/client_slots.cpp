/*
 * Limits how many client sessions are open per account and in total, making an idle one give way
 * when a limit is reached. Admission picks the victim and adjusts the counts under one mutex, then
 * posts the victim's cancel callback to its own executor after unlocking. Leases are listed by raw
 * pointer and leave the list in their destructor, so an evicted one stays listed, uncounted, until
 * its session ends.
 */
#include "control_pipe/client_slots.h"

#include <algorithm>
#include <optional>

#include <boost/asio/post.hpp>

namespace corvane::helper {

namespace asio = boost::asio;

// Call with the mutex held, like the two selection helpers below.
std::size_t ClientSlots::open_of(std::uint32_t account) const {
  auto it = leases_.find(account);
  if (it == leases_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [](const Lease* l) { return !l->evicted_; }));
}

ClientSlots::Lease* ClientSlots::longest_idle_of(std::uint32_t account) const {
  auto it = leases_.find(account);
  if (it == leases_.end()) return nullptr;
  Lease* longest = nullptr;
  for (Lease* candidate : it->second) {
    // Skipping evicted leases keeps two admissions from claiming the same victim while its session
    // winds down.
    if (candidate->evicted_ || !candidate->idle_) continue;
    if (longest == nullptr || candidate->idle_since_ < longest->idle_since_) longest = candidate;
  }
  return longest;
}

// The idle session that gives way when every slot is taken: from the account with the most
// sessions among those that may give one up (`account` itself, counted as if admitted and
// preferred on a tie, and every account holding at least two more than it) and that has an idle
// session; between equals, the session that has waited longest.
ClientSlots::Lease* ClientSlots::make_room_for(std::uint32_t account) const {
  const std::size_t own = open_of(account);
  struct Candidate {
    std::size_t rank = 0;
    bool own = false;
    Lease* idle = nullptr;
  };
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.own != b.own) return a.own;
    return a.idle->idle_since_ < b.idle->idle_since_;
  };
  std::optional<Candidate> best;
  for (const auto& entry : leases_) {
    const std::uint32_t other = entry.first;
    const std::size_t open = open_of(other);
    Candidate candidate;
    // With one session open, the newcomer's account ranks 2. Another account needs at least 3 to
    // be considered, so after the exchange it still has no fewer than the newcomer.
    if (other == account) {
      candidate = Candidate{open + 1, true, nullptr};
    } else if (open >= own + 2) {
      candidate = Candidate{open, false, nullptr};
    } else {
      continue;
    }
    candidate.idle = longest_idle_of(other);
    if (candidate.idle == nullptr) continue;
    if (!best || before(candidate, *best)) best = candidate;
  }
  return best ? best->idle : nullptr;
}

ClientSlots::Admission ClientSlots::admit(std::uint32_t account, const asio::any_io_executor& executor) {
  std::shared_ptr<Lease> lease(new Lease(shared_from_this(), account, executor));
  std::weak_ptr<Lease> evicted;
  {
    std::lock_guard lock(mutex_);
    Lease* victim = nullptr;
    Refusal refusal = Refusal::none;
    // The unlimited account skips this check but not the total. An account at its own limit can
    // only displace its own session.
    if (account != unlimited_account_ && open_of(account) >= per_account_) {
      victim = longest_idle_of(account);
      if (victim == nullptr) refusal = Refusal::account_busy;
    } else if (open_ >= total_) {
      victim = make_room_for(account);
      if (victim == nullptr) refusal = Refusal::all_busy;
    }
    // A refused lease was never listed, so without its link its destructor skips the release.
    if (refusal != Refusal::none) {
      // The new connection waits for none of the sessions that are working.
      lease->slots_.reset();
      return Admission{nullptr, refusal};
    }
    if (victim != nullptr) {
      // The slot is free from here on, before the victim's session has ended.
      victim->evicted_ = true;
      --open_;
      evicted = victim->weak_from_this();
    }
    leases_[account].push_back(lease.get());
    ++open_;
  }
  // Stay outside the mutex here: dropping the last reference runs the lease's destructor, which
  // locks it again.
  if (auto victim = evicted.lock()) {
    asio::post(victim->executor_, [evicted] {
      auto alive = evicted.lock();
      if (alive && alive->cancel_) alive->cancel_();
    });
  }
  return Admission{std::move(lease), Refusal::none};
}

std::size_t ClientSlots::sessions_of(std::uint32_t account) const {
  std::lock_guard lock(mutex_);
  return open_of(account);
}

std::size_t ClientSlots::sessions() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ClientSlots::release(Lease* lease) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lease->account_);
  if (it == leases_.end()) return;
  // An evicted lease was already subtracted in admit; subtracting again would let too many
  // sessions in.
  if (std::erase(it->second, lease) > 0 && !lease->evicted_) --open_;
  if (it->second.empty()) leases_.erase(it);
}

ClientSlots::Lease::~Lease() {
  if (slots_) slots_->release(this);
}

void ClientSlots::Lease::set_idle(bool idle) {
  std::lock_guard lock(slots_->mutex_);
  idle_ = idle;
  // The start time is left alone when work begins, because only idle leases are compared by it.
  if (idle) idle_since_ = std::chrono::steady_clock::now();
}

bool ClientSlots::Lease::evicted() const {
  std::lock_guard lock(slots_->mutex_);
  return evicted_;
}

}  // namespace corvane::helper
