// Points VA-vozez at this system: a model provider "corvane" in settings.yaml that calls the local
// model proxy with the account's private models, the local capability as that provider's key in
// .credentials.yaml, and the link bridge launcher as an MCP server in the web profile's
// zidero.patch.yml. Each file is written only when its value changes, after a backup copy; when a
// later file fails, the files already written are put back, so VA-vozez's configuration is either
// complete or as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "llm_proxy/llm_proxy_service.h"
#include "va_app/va_app_detection.h"

namespace corvane::client {

inline constexpr std::string_view kDshSettingsLabel = "VA-vozez settings.yaml";
inline constexpr std::string_view kDshCredentialsLabel = "VA-vozez .credentials.yaml";
inline constexpr std::string_view kDshPatchLabel = "VA-vozez zidero.patch.yml";
inline constexpr std::string_view kDshSettingsBackupPrefix = "settings.yaml.backup-";
inline constexpr std::string_view kDshCredentialsBackupPrefix = ".credentials.yaml.backup-";
inline constexpr std::string_view kDshPatchBackupPrefix = "zidero.patch.yml.backup-";
inline constexpr std::string_view kDshCapabilityKey = "CORVANE_LINK_LOCAL_CAPABILITY";
inline constexpr std::string_view kDshMcpServerId = "corvane-link-mcp";

// The backup copies made by one configuration (also the argument of rollback_dsh_desktop).
struct DshDesktopRollbackRequest {
  std::optional<std::filesystem::path> settings_path;
  std::optional<std::filesystem::path> credentials_path;
  std::optional<std::filesystem::path> patch_path;
};

struct DshDesktopConfigResult {
  std::filesystem::path settings_path;
  std::filesystem::path credentials_path;
  std::filesystem::path patch_path;
  DshDesktopRollbackRequest backup_paths;
  std::vector<std::string> models;
  bool changed = false;
};

OrderedJson dsh_desktop_config_result_to_json(const DshDesktopConfigResult& result);

// The `backupPaths` argument of rollback_dsh_desktop: an object whose members `settings_path`,
// `credentials_path` and `patch_path` are each a text or null (an absent member counts as null).
Result<DshDesktopRollbackRequest> dsh_desktop_rollback_request_from_json(const OrderedJson& value);

// Puts the given backups of the three files back in that order (restore_yaml_backup); the first
// failure ends it and the files restored before it stay restored. Answers the restored targets'
// paths joined by "; ", or "没有可恢复的 VA-vozez 备份" when no path was given.
Result<std::string> rollback_dsh_desktop_config(const DshDesktopRollbackRequest& request);

// The mapping under `key` (inserted empty when absent); "VA-vozez {key} 必须是 YAML object，已停止自动修改"
// when the key holds anything else.
Result<OrderedJson*> get_or_insert_yaml_mapping(OrderedJson& mapping, std::string_view key);

// Puts one file back after a failure with text `error`, and answers the combined text:
// "{error}；已恢复已写入的 {label}" or "{error}；尝试恢复 {label} 失败：{inner}".
Error rollback_dsh_apply_failure(const std::filesystem::path& path,
                                 const std::optional<std::filesystem::path>& backup, bool existed_before,
                                 std::string_view label, std::string_view error);

// The whole configuration; `models` must not be empty. Synchronous file work.
Result<DshDesktopConfigResult> configure_cv_buddy(const CvBuddyConfigPaths& paths,
                                                  const std::vector<ModelCatalogEntry>& models,
                                                  std::string_view capability, std::string_view launcher);

}  // namespace corvane::client
