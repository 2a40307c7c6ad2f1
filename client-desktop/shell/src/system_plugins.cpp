#include "shell/system_plugins.h"

#include "files/logging.h"
#include "platform/environment.h"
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

}  // namespace

std::unique_ptr<Plugin> make_os_plugin() {
  return std::make_unique<OsPlugin>();
}
std::unique_ptr<Plugin> make_opener_plugin() {
  return std::make_unique<OpenerPlugin>();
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
