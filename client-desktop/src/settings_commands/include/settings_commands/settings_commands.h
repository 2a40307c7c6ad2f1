// The web interface's device, settings and link commands: `get_machine_id`,
// `get_device_identity_info`, `dev_login` (always refused), `get_app_settings`,
// `save_app_settings`, `set_app_environment` and `open_managed_app_url`.
// (`take_pending_store_launch` belongs to the dispatcher itself.)
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_settings.h"
#include "app/app_state.h"
#include "app/command_dispatcher.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kDevLoginRefusal = "Dev login is not available in release builds";
inline constexpr std::string_view kUnknownEnvironment = "未知环境";

// The device identity record: the machine ID (its failure is the answer), the Device ID (null
// when unreadable) and the device name ("My-Device" when unreadable in time), read together.
boost::asio::awaitable<Result<OrderedJson>> get_device_identity_info();

// {"provision_api_url","managed_domain"}.
OrderedJson app_settings_to_json(const AppSettings& settings);
// The `settings` argument: an object with both text keys (others ignored) or a two-element array.
Result<AppSettings> app_settings_from_json(const OrderedJson& json);

// The built-in base URL of "prod"/"production" or "test"/"testing" (blanks around and ASCII
// case ignored), or "未知环境".
Result<std::string> environment_base_url(std::string_view environment);
Result<AppSettings> set_app_environment(AppState& state, std::string_view environment);

Status register_settings_commands(CommandRegistry& registry);

}  // namespace corvane::client
