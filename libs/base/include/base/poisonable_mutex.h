// A lock around a value that remembers whether its last holder failed while holding it.
//
// A holder "fails" when an exception leaves the scope of its guard (checked with
// std::uncaught_exceptions when the guard is released). From then on the lock is poisoned:
// `lock()` still takes the mutex but answers the error kPoisonedLockText, so an ordinary
// operation reports its own fixed text in front of it, for example
//   auto guard = auth_commit_lock.lock().context("Auth commit lock poisoned");
// gives "Auth commit lock poisoned: poisoned lock: another task failed inside" and releases the
// lock at once. Clean-up work uses the value anyway through `lock_recovering()` and logs a
// warning that begins "recovering poisoned" when the guard says `recovered()`.
//
// Locks are held only for short, non-waiting work.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"

namespace corvane {

// The failure description of a poisoned lock.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <typename T = std::monostate>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_),
          recovered_(other.recovered_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

    // True when the lock was poisoned and this guard was taken by `lock_recovering()`.
    bool recovered() const noexcept { return recovered_; }

    // Releases the lock early; a guard released while an exception leaves its holder's scope
    // poisons the lock.
    void unlock() { release(); }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock, bool recovered)
        : owner_(owner),
          lock_(std::move(lock)),
          exceptions_at_entry_(std::uncaught_exceptions()),
          recovered_(recovered) {}

    void release() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
      owner_ = nullptr;
      if (lock_.owns_lock()) lock_.unlock();
    }

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool recovered_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Ordinary use: the guard, or kPoisonedLockText (the lock is released again before
  // returning).
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (is_poisoned()) return Error(std::string(kPoisonedLockText));
    return Guard(this, std::move(lock), false);
  }

  // Without waiting: the guard, nothing when another holder has it, or the poison error.
  std::optional<Result<Guard>> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (is_poisoned()) return Result<Guard>(Error(std::string(kPoisonedLockText)));
    return Result<Guard>(Guard(this, std::move(lock), false));
  }

  // Clean-up use: always the guard; `recovered()` tells that the lock was poisoned. The lock
  // stays poisoned for ordinary users.
  Guard lock_recovering() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool poisoned = is_poisoned();
    return Guard(this, std::move(lock), poisoned);
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace corvane
