// The user's service settings: the provisioning service's base URL (the "VPN service address"
// of the user texts) and the managed DNS domain, kept in memory in a shared cell and on disk in
// "app_settings.json" of the data folder.
//
// Updates are durable before they are visible: under the settings operation lock the candidate
// is validated, written to the file, and only then swapped into the cell.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kAppSettingsFileName = "app_settings.json";

struct AppSettings {
  std::string provision_api_url;
  std::string managed_domain;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The settings cell shared by the application state and the model proxy.
using SettingsCell = std::shared_ptr<PoisonableMutex<AppSettings>>;
// Serialises updates.
using SettingsOperationLock = PoisonableMutex<>;

SettingsCell make_settings_cell(AppSettings settings);

// The normalised settings or the first failing rule's user text.
Result<AppSettings> validate_app_settings(const AppSettings& settings);

// {"provision_api_url":"...","managed_domain":"..."}: compact, no line end.
std::string serialize_app_settings(const AppSettings& settings);

// The file's text: an object with both keys (any order, other keys ignored; a key twice, a
// missing key or a value that is not a string is an error) or an array of exactly two strings.
Result<AppSettings> parse_app_settings(std::string_view text);

// Writes the JSON form to "app_settings.json" (private atomic write, at most 1 MiB).
Status save_app_settings_file(const AppSettings& settings);

struct LoadedAppSettings {
  AppSettings settings;
  // The JSON text to write back in the background when a legacy value was migrated.
  std::optional<std::string> legacy_migration;
};

// The settings at start from the file's text (nothing: missing or unreadable): the validated
// file values, else the defaults; then the legacy rule: a stored test-environment address is
// replaced by the default when the default is the built-in production address.
LoadedAppSettings resolve_app_settings(const AppSettings& defaults,
                                       const std::optional<std::string>& file_text,
                                       std::string_view production_url, std::string_view test_url);

// The same, reading "app_settings.json" from the data folder; every failure gives the defaults.
LoadedAppSettings load_app_settings(const AppSettings& defaults, std::string_view production_url,
                                    std::string_view test_url);

// The background write of a migrated record. Failure: the writer's error, which the caller logs
// as "legacy app settings migration could not be persisted".
Status migrate_legacy_app_settings(std::string_view json_text);

// A copy of the settings. Error "Settings lock poisoned: poisoned lock: another task failed inside".
Result<AppSettings> read_app_settings(const SettingsCell& cell);

// One settings update to a whole new record (`save_app_settings`): it is validated, saved with
// `save` and then swapped in; the current record is not read. Errors: "Settings operation lock
// poisoned: ...", the validation's text, the writer's text (memory unchanged), "Lock poisoned:
// ..." (the file already holds the new record).
using SettingsSaver = std::function<Status(const AppSettings&)>;
Result<AppSettings> update_app_settings(SettingsOperationLock& operation_lock, const SettingsCell& cell,
                                        const AppSettings& wanted,
                                        const SettingsSaver& save = save_app_settings_file);

// The same for an update that builds its record from the current one (`set_app_environment`):
// `candidate` gets a copy taken under the settings lock, which is released at once; a failed
// holder of that lock gives "Settings lock poisoned: ..." before anything is written.
Result<AppSettings> update_app_settings(
    SettingsOperationLock& operation_lock, const SettingsCell& cell,
    const std::function<Result<AppSettings>(const AppSettings&)>& candidate,
    const SettingsSaver& save = save_app_settings_file);

}  // namespace corvane::client
