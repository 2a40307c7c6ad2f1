/*
 * Connects the web interface's device, settings and link commands to the command registry. The
 * device reads are coroutines registered as tasks, because they wait for timed reads; the settings
 * and link commands are inline bodies that return their result directly. Both commands that change
 * settings go through update_app_settings with the state's operation lock and settings cell, and
 * they answer with the settings that result. Arguments are decoded before a body runs, so the
 * bodies only fetch them by name.
 */
#include "settings_commands/settings_commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/persisted_state.h"
#include "app/timed_read.h"
#include "app_config/runtime_config.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "helper_client/device_identity.h"
#include "provisioning/session_metadata.h"
#include "settings_commands/managed_app_links.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "corvane_vpn_client::settings_commands";

asio::awaitable<Result<std::string>> read_device_hostname_timed() {
  // The name is looked up inside timed_read, so a slow lookup ends as an error, which
  // get_device_identity_info replaces with the fallback name.
  return timed_read<std::string>(timed_reads::kDeviceHostname,
                                 [] { return Result<std::string>(device_name()); });
}

// Shared ending of the settings commands: a refusal is passed on with its message, and success
// becomes the JSON record the web interface reads.
Result<OrderedJson> settings_or_error(const Result<AppSettings>& settings) {
  if (!settings) return settings.error();
  return app_settings_to_json(*settings);
}

asio::awaitable<Result<OrderedJson>> machine_id_command(CommandContext, CommandArgs) {
  auto machine_id = co_await read_machine_id_timed();
  if (!machine_id) co_return std::move(machine_id).error();
  co_return OrderedJson(*machine_id);
}

asio::awaitable<Result<OrderedJson>> device_identity_command(CommandContext, CommandArgs) {
  co_return co_await get_device_identity_info();
}

asio::awaitable<Result<OrderedJson>> dev_login_command(CommandContext, CommandArgs) {
  co_return Error(std::string(kDevLoginRefusal));
}

Result<OrderedJson> get_settings_command(const CommandContext& context, const CommandArgs&) {
  return settings_or_error(read_app_settings(context.state->settings));
}

Result<OrderedJson> save_settings_command(const CommandContext& context, const CommandArgs& args) {
  // The "settings" argument was already turned into an AppSettings by the decoder that
  // register_settings_commands attaches under the same name. The two names must stay equal.
  AppState& state = *context.state;
  return settings_or_error(update_app_settings(state.settings_operation_lock, state.settings,
                                               args.record<AppSettings>("settings")));
}

Result<OrderedJson> environment_command(const CommandContext& context, const CommandArgs& args) {
  return settings_or_error(set_app_environment(*context.state, args.text("environment")));
}

Result<OrderedJson> open_link_command(const CommandContext&, const CommandArgs& args) {
  // No shell function is passed, so the default shell_open_url opens the link.
  auto opened = open_managed_app_url(args.text("url"));
  if (!opened) return opened.error();
  return OrderedJson(nullptr);
}

}  // namespace

asio::awaitable<Result<OrderedJson>> get_device_identity_info() {
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs the three reads together and resumes when all have finished. Each failure
  // comes back as a Result and not as an exception, so one failed read does not cancel the others.
  auto [machine_id, device_id, hostname] =
      co_await (read_machine_id_timed() && read_device_id_timed() && read_device_hostname_timed());
  // The machine ID is the only required part: its error becomes the whole answer, whatever the
  // other two reads gave.
  if (!machine_id) co_return std::move(machine_id).error();
  std::optional<std::string> identity_id;
  // A failed Device ID read is dropped here and shows up as a null identity_id.
  if (device_id) identity_id = std::move(*device_id);
  std::string name;
  if (hostname) {
    name = std::move(*hostname);
  } else {
    // The answer does not reveal that the name is a fallback, so the reason is kept in the log.
    log_warn(kLogTarget, "device hostname unavailable; using a safe display fallback",
             {text_field("error", hostname.error().message())});
    name = std::string(kDeviceNameFallback);
  }
  co_return device_identity_info_to_json(
      build_device_identity_info(std::move(*machine_id), std::move(name), std::move(identity_id)));
}

OrderedJson app_settings_to_json(const AppSettings& settings) {
  // OrderedJson keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the answer.
  OrderedJson json = OrderedJson::object();
  json["provision_api_url"] = settings.provision_api_url;
  json["managed_domain"] = settings.managed_domain;
  return json;
}

Result<AppSettings> app_settings_from_json(const OrderedJson& json) {
  // The value is written back to text so that the command's argument passes through
  // parse_app_settings, with its rules for keys and the array form.
  return parse_app_settings(to_compact_json(json));
}

Result<std::string> environment_base_url(std::string_view environment) {
  // Only blanks around the word are dropped: "  PrOdUcTiOn \n" becomes "production", while "prod
  // uction" keeps its inner space and matches nothing.
  const std::string word = ascii_lowercase(trim_unicode_whitespace(environment));
  const BuiltInDefaults& built_in = built_in_defaults();
  if (word == "prod" || word == "production") return std::string(built_in.provision_api_url);
  if (word == "test" || word == "testing") return std::string(built_in.test_provision_api_url);
  return Error(std::string(kUnknownEnvironment));
}

Result<AppSettings> set_app_environment(AppState& state, std::string_view environment) {
  // The word is resolved first, so an unknown environment returns before the lock or the settings
  // are touched.
  CORVANE_TRY(std::string base_url, environment_base_url(environment));
  // The new record is built from the current settings that update_app_settings hands in, so the
  // managed domain survives the switch and only the address changes.
  return update_app_settings(state.settings_operation_lock, state.settings,
                             [&base_url](const AppSettings& current) -> Result<AppSettings> {
                               return AppSettings{base_url, current.managed_domain};
                             });
}

Status register_settings_commands(CommandRegistry& registry) {
  // The first registration that fails ends the function with its error; commands added before it
  // stay in the registry.
  CORVANE_TRY_STATUS(registry.add_task("get_machine_id", machine_id_command));
  CORVANE_TRY_STATUS(registry.add_task("get_device_identity_info", device_identity_command));
  CORVANE_TRY_STATUS(registry.add_task("dev_login", dev_login_command));
  CORVANE_TRY_STATUS(registry.add_inline("get_app_settings", get_settings_command));
  RecordDecoders settings_record;
  // The key is the argument's name. The decoder gives an incomplete record an argument error, so
  // save_settings_command is not entered with one.
  settings_record.emplace("settings", record_decoder<AppSettings>(app_settings_from_json));
  CORVANE_TRY_STATUS(
      registry.add_inline("save_app_settings", save_settings_command, std::move(settings_record)));
  CORVANE_TRY_STATUS(registry.add_inline("set_app_environment", environment_command));
  return registry.add_inline("open_managed_app_url", open_link_command);
}

}  // namespace corvane::client
