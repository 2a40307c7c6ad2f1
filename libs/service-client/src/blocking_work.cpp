#include "service_client/blocking_work.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::cvcli {
namespace {

class BlockingWorkers {
 public:
  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job beyond the idle workers gets a worker of its own while the bound allows.
    if (jobs_.size() > idle_ && alive_ < kMaxBlockingWorkers) {
      try {
        std::thread([this] { work(); }).detach();  // it waits for the lock held here
        ++alive_;
      } catch (const std::system_error&) {
        // No thread to be had: the job waits for a worker that is alive, or fails when none is.
        if (alive_ == 0) {
          jobs_.pop_back();
          throw;
        }
      }
      return;
    }
    lock.unlock();
    available_.notify_one();
  }

  BlockingWorkerCounts counts() {
    std::lock_guard lock(mutex_);
    return {alive_, idle_};
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool got = available_.wait_for(lock, kBlockingWorkerIdleTime, [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) {
        --alive_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job captured is released before the worker waits again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::function<void()>> jobs_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;
};

BlockingWorkers& workers() {
  // Never destroyed: a job that outlives its caller may still hold a worker at exit.
  static auto* instance = new BlockingWorkers();
  return *instance;
}

}  // namespace

void post_blocking(std::function<void()> job) {
  workers().post(std::move(job));
}

BlockingWorkerCounts blocking_worker_counts() {
  return workers().counts();
}

}  // namespace corvane::cvcli
