#include "shell/system_plugins.h"

#include <utility>

#include "files/logging.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/url_opener.h"

namespace corvane::shell {
namespace {

class OsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "os"; }
  Status initialize(App&) override { return {}; }

  bool invoke(App& app, std::string_view command, const Json&, const Responder& responder) override {
    const OsInfo& os = app.context().os;
    const std::string* value = nullptr;
    if (command == "platform") value = &os.platform;
    if (command == "family") value = &os.family;
    if (command == "os_type") value = &os.os_type;
    if (command == "exe_extension") value = &os.exe_extension;
    if (value != nullptr) {
      responder.resolve(*value);
      return true;
    }
    if (command == "version") {
      responder.resolve(os.version.empty() ? std::string("Unknown") : os.version);
      return true;
    }
    if (command == "locale") {
      std::optional<std::string> tag;
      for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = platform::get_env_non_blank(variable);
        if (!value) continue;
        tag = language_tag_from_locale(*value);
        break;
      }
      responder.resolve(tag ? Json(*tag) : Json(nullptr));
      return true;
    }
    return false;
  }
};

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  Status initialize(App&) override { return {}; }

  bool invoke(App& app, std::string_view command, const Json& args, const Responder& responder) override {
    if (command != "open_url") return false;
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) {
      responder.reject("open_url needs the text argument `url`");
      return true;
    }
    const std::string& address = url->get_ref<const std::string&>();
    if (auto with = args.find("with"); with != args.end() && !with->is_null()) {
      responder.reject("open_url opens addresses with the system's default handler only");
      return true;
    }
    const OpenerUrlCheck& permitted = app.context().opener_url_permitted;
    if (!permitted || !permitted(address)) {
      // The address itself may carry secrets (tokens in a query): only its length is logged.
      log_warn(kOpenerLogTarget, "address refused by the opener's address check",
               {display_field("url_length", address.size())});
      responder.reject("the address is not allowed by the opener's address check");
      return true;
    }
    if (Status opened = platform::open_url_in_default_browser(address); !opened) {
      responder.reject("the address could not be opened: " + opened.error().message());
      return true;
    }
    responder.resolve(nullptr);
    return true;
  }
};

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(std::shared_ptr<RelaunchRequest> relaunch) : relaunch_(std::move(relaunch)) {}
  std::string_view name() const override { return "process"; }
  Status initialize(App&) override { return {}; }

  bool invoke(App& app, std::string_view command, const Json&, const Responder& responder) override {
    if (command != "restart") return false;
    // What can fail is checked while the page can still be told: once the application has
    // ended, a failed start can only be logged.
    auto program = platform::current_executable_path();
    if (program && !platform::path_exists(*program)) {
      program = Error("the program " + program->string() + " no longer exists");
    }
    if (!program) {
      log_error(kProcessLogTarget, "the client cannot be restarted",
                {text_field("error", program.error().message())});
      responder.reject("the client cannot be restarted: " + program.error().message());
      return true;
    }
    platform::ProcessOptions options;
    options.program = std::move(*program);
    if (!app.args().empty()) options.args.assign(app.args().begin() + 1, app.args().end());
    // The new client keeps this one's streams and runs on by itself in its own process group.
    options.stdout_mode = platform::StdioMode::inherit;
    options.stderr_mode = platform::StdioMode::inherit;
    options.own_process_group = true;
    relaunch_->request(std::move(options));
    log_info(kProcessLogTarget, "restart requested: the client ends and starts again");
    responder.resolve(nullptr);
    app.exit(0);
    return true;
  }

 private:
  std::shared_ptr<RelaunchRequest> relaunch_;
};

}  // namespace

void RelaunchRequest::request(platform::ProcessOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

std::optional<platform::ProcessOptions> RelaunchRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(options_, std::nullopt);
}

std::unique_ptr<Plugin> make_os_plugin() {
  return std::make_unique<OsPlugin>();
}
std::unique_ptr<Plugin> make_opener_plugin() {
  return std::make_unique<OpenerPlugin>();
}
std::unique_ptr<Plugin> make_process_plugin(std::shared_ptr<RelaunchRequest> relaunch) {
  return std::make_unique<ProcessPlugin>(std::move(relaunch));
}

std::optional<std::string> language_tag_from_locale(std::string_view locale) {
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

}  // namespace corvane::shell
