#include "shell/system_plugins.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "files/logging.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/url_opener.h"
#include "platform/window_host.h"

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
    if (command == "reveal_item_in_dir") {
      reveal(args, responder);
      return true;
    }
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

 private:
  // Opens the folder that holds the item (the first of `paths`, or `path`) in the file manager,
  // through the default handler of its file address. The item must be an absolute path that
  // exists; nothing else is opened.
  static void reveal(const Json& args, const Responder& responder) {
    const Json* item = nullptr;
    if (auto paths = args.find("paths"); paths != args.end() && paths->is_array() && !paths->empty()) {
      item = &paths->front();
    } else if (auto path = args.find("path"); path != args.end()) {
      item = &*path;
    }
    if (item == nullptr || !item->is_string() || item->get_ref<const std::string&>().empty()) {
      responder.reject("reveal_item_in_dir needs the text argument `paths` (a list of paths)");
      return;
    }
    const std::filesystem::path path = platform::utf8_path(item->get_ref<const std::string&>());
    if (!platform::is_absolute_path(path) || !platform::path_exists(path)) {
      responder.reject("reveal_item_in_dir: the item does not exist");
      return;
    }
    const std::string address = file_url(path.parent_path());
    if (Status opened = platform::open_url_in_default_browser(address); !opened) {
      responder.reject("the folder could not be opened: " + opened.error().message());
      return;
    }
    responder.resolve(nullptr);
  }

  static bool is_extended_length(const std::filesystem::path& path) {
    const auto& text = path.native();
    return text.size() >= 4 && text[0] == '\\' && text[1] == '\\' && text[2] == '?' && text[3] == '\\';
  }

  // "file://" and the path ("/C:/..." for a drive path) with every byte outside the unreserved
  // set, "/" and ":" percent-encoded. The extended-length forms of Windows ("\\?\C:\...",
  // "\\?\UNC\server\share\...") are the folder's path without their prefix, which an address has
  // no room for.
  static std::string file_url(const std::filesystem::path& folder) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // From the system's own text (UTF-8), its separators made "/" where the system's is "\\": the
    // C++ library's generic form of a share's path and of these forms runs their leading
    // separators together.
    std::string path = platform::path_text(folder);
    if (std::filesystem::path::preferred_separator == '\\') std::replace(path.begin(), path.end(), '\\', '/');
    if (is_extended_length(folder)) {
      const bool share = path.size() >= 8 && (path[4] == 'U' || path[4] == 'u') &&
                         (path[5] == 'N' || path[5] == 'n') && (path[6] == 'C' || path[6] == 'c') &&
                         path[7] == '/';
      path = share ? "/" + path.substr(7) : path.substr(4);
    }
    std::string out = path.starts_with('/') ? "file://" : "file:///";
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '/' || c == ':' || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
      }
    }
    return out;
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

namespace {

class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  Status initialize(App& app) override {
    if (app.context().link_schemes.empty()) return {};
    auto program = platform::current_executable_path();
    for (const auto& scheme : app.context().link_schemes) {
      Status registered =
          program
              ? platform::register_url_scheme(scheme, app.context().product_name, *program)
              : Status(
                    Error(program.error()).context("link scheme `" + scheme + "` could not be registered"));
      if (!registered) {
        // The log is not open yet during start-up: start-up reports go to standard error.
        std::string text = registered.error().message() + "\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> make_deep_link_plugin() {
  return std::make_unique<DeepLinkPlugin>();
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
