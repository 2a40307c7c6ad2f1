/*
 * Queues accepted parts under a mutex while a thread of its own drains them into its copy of the
 * session state and writes that with the lock released. The two queues are filled and emptied
 * together, so one emptiness test stands for both. The first failure is kept under the same mutex,
 * ends the thread, and comes back from status() or finish().
 */
#include "state_saver.h"

#include <chrono>
#include <system_error>

namespace corvane::uploader {

StateSaver::StateSaver(UploadSessionState state, SaveFunction save, UploadThreadObserver observer)
    : save_(std::move(save)), observer_(std::move(observer)), state_(std::move(state)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: record() saves at once.
  }
}

StateSaver::~StateSaver() {
  (void)finish();
}

void StateSaver::record(UploadedPart uploaded, ManifestPart entry) {
  std::unique_lock lock(mutex_);
  if (failure_) return;
  pending_uploaded_.push_back(std::move(uploaded));
  pending_entries_.push_back(std::move(entry));
  if (!thread_.joinable()) {
    save_pending(lock);
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

Status StateSaver::status() const {
  std::lock_guard lock(mutex_);
  if (failure_) return *failure_;
  return {};
}

Status StateSaver::finish() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that the saver cannot miss the wake-up between testing its condition
    // and going to sleep.
    finishing_ = true;
  }
  wake_.notify_one();
  // A second call, such as the destructor's, finds the thread joined already and just gives the
  // status.
  if (thread_.joinable()) thread_.join();
  return status();
}

void StateSaver::save_pending(std::unique_lock<std::mutex>& lock) {
  for (auto& uploaded : pending_uploaded_) state_.uploaded_parts.push_back(std::move(uploaded));
  for (auto& entry : pending_entries_) state_.manifest_parts.push_back(std::move(entry));
  pending_uploaded_.clear();
  pending_entries_.clear();
  // Only this thread touches the record; the sender records the next parts meanwhile.
  lock.unlock();
  Status saved = save_(state_);
  lock.lock();
  if (!saved) failure_ = std::move(saved).error();
}

void StateSaver::run() {
  UploadThreadAccount account;
  account.stage = UploadThreadAccount::Stage::saving;
  save_parts(account);
  if (observer_) observer_(account);
}

void StateSaver::save_parts(UploadThreadAccount& account) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto waiting = Clock::now();
    wake_.wait(lock, [&] { return finishing_ || !pending_uploaded_.empty(); });
    // Tested before the queue: parts recorded during a failed save are still pending, and would
    // otherwise be saved after it.
    if (failure_) return;
    if (pending_uploaded_.empty()) return;  // finishing, and everything is saved
    account.waited_for_input += Clock::now() - waiting;
    save_pending(lock);
    account.span = Clock::now() - started;
  }
}

}  // namespace corvane::uploader
