/*
 * Offers update checking, downloading and installing as plugin commands. Arguments are read on the
 * caller's thread, then the slow work is posted to the blocking pool and answers through the
 * responder. A check stores its offer under a new rid; a download looks the offer up by that rid
 * and either installs the package at once or stores it for a later install under the same rid.
 * Jobs and plugin share one mutex-guarded state, held by shared_ptr so that it lasts as long as a
 * running job needs it.
 */
#include "updater/updater_plugin.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>

#include "app/blocking.h"
#include "files/logging.h"
#include "platform/package_installer.h"

namespace corvane::client::updater {
namespace {

constexpr std::size_t kKeptOffers = 8;

struct Shared {
  // Guards all the fields below. It is not recursive, so nothing called while it is held may lock
  // it again.
  std::mutex mutex;
  shell::App* app = nullptr;  // null once the application ended
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, UpdateOffer> offers;
  std::map<std::uint64_t, VerifiedPackage> downloaded;
  bool downloading = false;
};

// Reads a time in milliseconds, dropping any fraction: 1500.7 gives 1500. An unusable value gives
// nullopt, and the caller then takes its own default.
std::optional<std::chrono::milliseconds> timeout_arg(const shell::Json& args) {
  auto it = args.find("timeout");
  if (it == args.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // Written as a negation so that NaN is turned away too. The cap below, 86,400,000 ms or one day,
  // comes before the integer conversion, which a huge double would overflow.
  if (!(value >= 1)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(value, 86'400'000.0)));
}

std::optional<std::uint64_t> rid_arg(const shell::Json& args) {
  auto it = args.find("rid");
  // Negative numbers, fractions and texts do not count as ids: -1, 1.5 and "1" all give nullopt.
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(UpdaterConfig config)
      : config_(std::make_shared<const UpdaterConfig>(std::move(config))),
        shared_(std::make_shared<Shared>()) {}

  std::string_view name() const override { return "updater"; }

  Status initialize(shell::App& app) override {
    std::lock_guard lock(shared_->mutex);
    shared_->app = &app;
    return {};
  }

  // Taking the mutex waits for an event that is just being emitted; jobs still running afterwards
  // find null and drop their events.
  void on_exit(shell::App&) override {
    std::lock_guard lock(shared_->mutex);
    shared_->app = nullptr;
  }

  // True means that the command belongs to this plugin, not that it succeeded: the outcome, bad
  // arguments included, goes through the responder.
  bool invoke(shell::App&, std::string_view command, const shell::Json& args,
              const shell::Responder& responder) override {
    if (command == "check") {
      check(args, responder);
      return true;
    }
    if (command == "download" || command == "download_and_install") {
      download(args, responder, command == "download_and_install");
      return true;
    }
    if (command == "install") {
      install(args, responder);
      return true;
    }
    return false;
  }

 private:
  void check(const shell::Json& args, const shell::Responder& responder) {
    const auto timeout = timeout_arg(args).value_or(kDefaultCheckTimeout);
    // The job captures shared pointers and copies instead of `this`, so it does not depend on the
    // plugin object still existing.
    boost::asio::post(blocking_pool(), [config = config_, shared = shared_, timeout, responder] {
      auto offer = check_for_update(*config, timeout);
      if (!offer) {
        log_warn(kUpdaterLogTarget, "update check failed", {display_field("error", offer.error().message())});
        responder.reject(offer.error().message());
        return;
      }
      if (!*offer) {
        responder.resolve(nullptr);
        return;
      }
      shell::Json answer;
      {
        std::lock_guard lock(shared->mutex);
        // Ids only grow and the map is sorted by id, so begin() is the oldest offer: with ids 1 to
        // 8 held, the ninth offer drops id 1 and is stored as 9.
        const std::uint64_t rid = shared->next_rid++;
        while (shared->offers.size() >= kKeptOffers) shared->offers.erase(shared->offers.begin());
        shared->offers[rid] = **offer;
        answer = {{"rid", rid},
                  {"currentVersion", config->current_version},
                  {"version", (*offer)->version},
                  {"date", (*offer)->date.empty() ? shell::Json(nullptr) : shell::Json((*offer)->date)},
                  {"body", (*offer)->notes}};
      }
      log_info(kUpdaterLogTarget, "update offered", {display_field("version", (*offer)->version)});
      responder.resolve(answer);
    });
  }

  void download(const shell::Json& args, const shell::Responder& responder, bool then_install) {
    const auto rid = rid_arg(args);
    if (!rid) {
      responder.reject("invalid args `rid` for command `download`: expected a resource id");
      return;
    }
    // Sent back unchanged in each progress event, so the caller can tell which download an event
    // belongs to; any other type becomes null.
    shell::Json progress_id = nullptr;
    if (auto it = args.find("progressId"); it != args.end() && (it->is_string() || it->is_number())) {
      progress_id = *it;
    }
    const auto timeout = timeout_arg(args).value_or(kMaxDownloadTimeout);
    UpdateOffer offer;
    {
      std::lock_guard lock(shared_->mutex);
      auto found = shared_->offers.find(*rid);
      if (found == shared_->offers.end()) {
        responder.reject("unknown update: check for updates again");
        return;
      }
      if (shared_->downloading) {
        responder.reject("an update download is already running");
        return;
      }
      // Tested and set under one lock, so two calls cannot both start a download.
      shared_->downloading = true;
      // Copied because a later check may push the offer out of the map. The stored one stays, so a
      // failed download can be repeated with the same rid.
      offer = found->second;
    }
    boost::asio::post(blocking_pool(), [config = config_, shared = shared_, offer = std::move(offer),
                                        rid = *rid, progress_id, timeout, responder, then_install] {
      // The lock is held through the emit, so on_exit cannot clear the pointer between the test
      // and the call.
      auto emit = [&](std::string_view event, shell::Json data) {
        std::lock_guard lock(shared->mutex);
        if (shared->app == nullptr) return;
        (void)shared->app->emit(kProgressEvent,
                                {{"progressId", progress_id}, {"event", event}, {"data", std::move(data)}});
      };
      DownloadProgress progress;
      progress.started = [&](std::optional<std::uint64_t> length) {
        emit("Started", {{"contentLength", length ? shell::Json(*length) : shell::Json(nullptr)}});
      };
      progress.chunk = [&](std::size_t chunk) { emit("Progress", {{"chunkLength", chunk}}); };
      progress.finished = [&] { emit("Finished", shell::Json::object()); };
      auto package = download_verified(*config, offer, timeout, progress);
      {
        std::lock_guard lock(shared->mutex);
        // Cleared on success and failure alike, and before any install, so the flag covers only
        // the transfer and its verification.
        shared->downloading = false;
      }
      if (!package) {
        log_warn(kUpdaterLogTarget, "update package refused",
                 {display_field("error", package.error().message())});
        responder.reject(package.error().message());
        return;
      }
      if (!then_install) {
        std::lock_guard lock(shared->mutex);
        // Packages are held whole in memory, so a new one replaces the one before it, whose rid
        // can then no longer be installed.
        shared->downloaded.clear();
        shared->downloaded.emplace(rid, std::move(*package));
        responder.resolve(nullptr);
        return;
      }
      finish_install(*config, *package, responder);
    });
  }

  void install(const shell::Json& args, const shell::Responder& responder) {
    const auto rid = rid_arg(args);
    if (!rid) {
      responder.reject("invalid args `rid` for command `install`: expected a resource id");
      return;
    }
    std::optional<VerifiedPackage> package;
    {
      std::lock_guard lock(shared_->mutex);
      auto found = shared_->downloaded.find(*rid);
      if (found == shared_->downloaded.end()) {
        responder.reject("the update has not been downloaded");
        return;
      }
      package = std::move(found->second);
      // Taking the package out makes a download good for one install attempt: after a failed one
      // it has to be downloaded again.
      shared_->downloaded.erase(found);
    }
    boost::asio::post(blocking_pool(), [config = config_, package = std::move(*package), responder] {
      finish_install(*config, package, responder);
    });
  }

  // The common end of both install routes. It is static because it runs in pool jobs, which hold
  // the configuration but no plugin.
  static void finish_install(const UpdaterConfig& config, const VerifiedPackage& package,
                             const shell::Responder& responder) {
    if (Status installed =
            platform::run_package_installer(package.file_name, package.bytes, config.installer_mode);
        !installed) {
      log_warn(kUpdaterLogTarget, "update install failed",
               {display_field("error", installed.error().message())});
      responder.reject("update install failed: " + installed.error().message());
      return;
    }
    log_info(kUpdaterLogTarget, "update installed", {display_field("version", package.version)});
    responder.resolve(nullptr);
  }

  // Const, so pool threads can read it without the mutex.
  std::shared_ptr<const UpdaterConfig> config_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin(UpdaterConfig config) {
  return std::make_unique<UpdaterPlugin>(std::move(config));
}

}  // namespace corvane::client::updater
