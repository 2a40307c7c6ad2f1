#include "app/startup_arbitration.h"

namespace corvane::client {
namespace {
// The kept handle stays reachable (and open) until the process ends.
platform::NamedMutex*& kept_handle() {
  static platform::NamedMutex* handle = nullptr;
  return handle;
}
}  // namespace

StartupArbitrationGuard::~StartupArbitrationGuard() {
  if (!handle_ || skipped_) return;
  if (won_) (void)handle_->release();
  handle_.reset();
}

void StartupArbitrationGuard::release() {
  if (handle_ && won_ && !skipped_) (void)handle_->release();
  handle_.reset();
  won_ = false;
}

void StartupArbitrationGuard::keep_until_process_end() {
  // Leaving the handle open without a release: the mutex is abandoned when the process ends.
  if (handle_) {
    kept_handle() = new platform::NamedMutex(std::move(*handle_));
    handle_.reset();
  }
}

StartupArbitrationGuard arbitrate_startup(std::string_view mutex_name, std::chrono::milliseconds wait) {
  auto created = platform::NamedMutex::create(mutex_name, /*initial_owner=*/true);
  if (!created) {
    bool denied = created.error().is_os(kOsErrorAccessDenied);
    return StartupArbitrationGuard(std::nullopt, false, /*skipped=*/!denied, denied);
  }
  platform::NamedMutex mutex = std::move(*created);
  if (!mutex.already_existed()) return StartupArbitrationGuard(std::move(mutex), true, false);
  auto waited = mutex.wait(wait);
  bool won = waited && (*waited == platform::MutexWaitResult::acquired ||
                        *waited == platform::MutexWaitResult::abandoned);
  return StartupArbitrationGuard(std::move(mutex), won, false);
}

namespace {

class StartupArbitrationPlugin final : public shell::Plugin {
 public:
  explicit StartupArbitrationPlugin(std::function<void()> before_exit)
      : before_exit_(std::move(before_exit)) {}
  std::string_view name() const override { return "windows-startup-arbitration"; }
  Status initialize(shell::App& app) override {
    if (before_exit_) before_exit_();
    app.exit(0);
    return {};
  }

 private:
  std::function<void()> before_exit_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_startup_arbitration_plugin(std::function<void()> before_exit) {
  return std::make_unique<StartupArbitrationPlugin>(std::move(before_exit));
}

}  // namespace corvane::client
