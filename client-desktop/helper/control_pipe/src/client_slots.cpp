#include "control_pipe/client_slots.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace corvane::helper {

namespace asio = boost::asio;

std::shared_ptr<ClientSlots::Lease> ClientSlots::admit(std::uint32_t account,
                                                       const asio::any_io_executor& executor) {
  std::shared_ptr<Lease> lease(new Lease(shared_from_this(), account, executor));
  std::weak_ptr<Lease> evicted;
  {
    std::lock_guard lock(mutex_);
    std::vector<Lease*>& held = leases_[account];
    if (account != unlimited_account_) {
      const auto open = static_cast<std::size_t>(
          std::count_if(held.begin(), held.end(), [](const Lease* l) { return !l->evicted_; }));
      if (open >= per_account_) {
        Lease* longest = nullptr;
        for (Lease* candidate : held) {
          if (candidate->evicted_ || !candidate->idle_) continue;
          if (longest == nullptr || candidate->idle_since_ < longest->idle_since_) longest = candidate;
        }
        if (longest == nullptr) {
          // Every session of the account is working: the new connection waits for none of them.
          if (held.empty()) leases_.erase(account);
          lease->slots_.reset();
          return nullptr;
        }
        longest->evicted_ = true;
        evicted = longest->weak_from_this();
      }
    }
    held.push_back(lease.get());
  }
  if (auto victim = evicted.lock()) {
    asio::post(victim->executor_, [evicted] {
      auto alive = evicted.lock();
      if (alive && alive->cancel_) alive->cancel_();
    });
  }
  return lease;
}

std::size_t ClientSlots::sessions_of(std::uint32_t account) const {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(account);
  if (it == leases_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [](const Lease* l) { return !l->evicted_; }));
}

void ClientSlots::release(Lease* lease) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lease->account_);
  if (it == leases_.end()) return;
  std::erase(it->second, lease);
  if (it->second.empty()) leases_.erase(it);
}

ClientSlots::Lease::~Lease() {
  if (slots_) slots_->release(this);
}

void ClientSlots::Lease::set_idle(bool idle) {
  std::lock_guard lock(slots_->mutex_);
  idle_ = idle;
  if (idle) idle_since_ = std::chrono::steady_clock::now();
}

bool ClientSlots::Lease::evicted() const {
  std::lock_guard lock(slots_->mutex_);
  return evicted_;
}

}  // namespace corvane::helper
