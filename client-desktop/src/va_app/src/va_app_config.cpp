/*
 * Edits three YAML files so that a desktop tool reaches its models through the local LLM proxy and
 * has an MCP server entry, and can put the files back from backups. Each file takes the same path:
 * read, build the new value from a copy, compare, then back up and write only on a difference. The
 * order is settings, credentials, patch, and a failure in a later step undoes the earlier ones.
 * The separate rollback works from the backup paths that an earlier result reported.
 */
#include "va_app/va_app_config.h"

#include "ai_tools/managed_files.h"
#include "base/utf8_check.h"
#include "llm_proxy/llm_proxy_state.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "va_app/managed_yaml.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDefaultContextWindow = 131072;
constexpr std::uint64_t kDefaultMaxTokens = 32768;
constexpr std::string_view kBadCapability = "本机 LLM 凭据缺失或无效；请先启动 Corvane Zuro 后重试";

OrderedJson path_or_null(const std::optional<fs::path>& path) {
  return path ? OrderedJson(path->string()) : OrderedJson(nullptr);
}

Error not_a_mapping(std::string_view what) {
  return Error(std::string(what) + " 必须是 YAML object，已停止自动修改");
}

// The model id doubles as its name, and gaps in the catalog are filled with cautious values: a
// model with no limits and no vision flag gets contextWindow 131072, maxTokens 32768 and text as
// its only input.
OrderedJson provider_entry(const std::vector<ModelCatalogEntry>& models) {
  OrderedJson list = OrderedJson::array();
  for (const auto& model : models) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = model.id;
    entry["name"] = model.id;
    entry["contextWindow"] = model.context_window.value_or(kDefaultContextWindow);
    entry["maxTokens"] = model.max_output_tokens.value_or(kDefaultMaxTokens);
    entry["input"] = model.supports_vision.value_or(false) ? OrderedJson::array({"text", "image"})
                                                           : OrderedJson::array({"text"});
    list.push_back(std::move(entry));
  }
  OrderedJson provider = OrderedJson::object();
  provider["displayName"] = "Corvane Zuro";
  // This is the name of the key, not its value. configured_credentials stores the capability under
  // the same constant, so the two must change together.
  provider["apiKeyEnv"] = kDshCapabilityKey;
  provider["api"] = "openai-completions";
  provider["baseURL"] =
      "http://" + std::string(kLlmProxyListenHost) + ":" + std::to_string(kLlmProxyPort) + "/v1";
  provider["models"] = std::move(list);
  return provider;
}

OrderedJson mcp_server_entry(std::string_view launcher) {
  OrderedJson config = OrderedJson::object();
  config["serverName"] = "corvane_link";
  config["transport"] = "stdio";
  config["command"] = launcher;
  config["args"] = OrderedJson::array();
  config["env"] = OrderedJson::object();
  config["cwd"] = "";
  config["toolCallTimeoutMs"] = 60000;
  config["failOnStartupError"] = false;
  OrderedJson entry = OrderedJson::object();
  // configured_patch finds the entry by this id on later runs. If the id changed, the old entry
  // would stay and a second one would be added.
  entry["id"] = kDshMcpServerId;
  entry["name"] = "@ridavero-ai/dsh-mcp-client";
  entry["config"] = std::move(config);
  return entry;
}

// Backup copy (when the file exists) and write, only when the value changed. The backup made is
// recorded even when the write then fails.
Status write_if_changed(const fs::path& path, const OrderedJson& value, const OrderedJson& as_read,
                        std::string_view prefix, std::string_view label, std::optional<fs::path>& backup,
                        bool& changed) {
  // Equal values leave the disk, the backup path and the changed flag untouched, so repeated runs
  // do not pile up backups.
  if (value == as_read) return {};
  // The copy must come before the write, while the old contents are still there. For a new file
  // the path stays empty, which rollback_dsh_apply_failure reads together with existed_before.
  CORVANE_TRY(backup, create_unique_backup(path, prefix));
  CORVANE_TRY_STATUS(write_yaml_config(path, value, label));
  changed = true;
  return {};
}

// The settings value with the provider and the default model set.
Result<OrderedJson> configured_settings(OrderedJson settings, const std::vector<ModelCatalogEntry>& models) {
  // A root of another shape is refused, not replaced, so content this code does not understand is
  // kept.
  if (!settings.is_object()) return not_a_mapping(std::string(kDshSettingsLabel) + " 根节点");
  CORVANE_TRY(OrderedJson * llm, get_or_insert_yaml_mapping(settings, "llm-pi-ai"));
  // Only the corvane provider below is replaced, and as a whole: models gone from the catalog
  // disappear from it, while other providers stay.
  CORVANE_TRY(OrderedJson * providers, get_or_insert_yaml_mapping(*llm, "providers"));
  (*providers)["corvane"] = provider_entry(models);
  OrderedJson default_model = OrderedJson::object();
  default_model["provider"] = "corvane";
  // Needs a non-empty list, which configure_cv_buddy checks first. For models a and b the default
  // is a.
  default_model["model"] = models.front().id;
  // Adding a key may relocate the members of an ordered object, so llm and providers must not be
  // used from here on.
  settings["agent-default-model"] = std::move(default_model);
  return settings;
}

Result<OrderedJson> configured_credentials(OrderedJson credentials, std::string_view capability) {
  if (!credentials.is_object()) return not_a_mapping(std::string(kDshCredentialsLabel) + " 根节点");
  // Overwrites whatever version was there; entries in refs under other keys are kept.
  credentials["version"] = 1;
  CORVANE_TRY(OrderedJson * refs, get_or_insert_yaml_mapping(credentials, "refs"));
  (*refs)[std::string(kDshCapabilityKey)] = capability;
  return credentials;
}

// Looks through the insert lists for the server id and replaces the match where it stands, so list
// order is kept. With one operation holding that id, the patch still has one operation afterwards;
// with no match, a new operation is appended and it has two.
Result<OrderedJson> configured_patch(OrderedJson patch, std::string_view launcher) {
  if (!patch.is_array()) return Error("VA-vozez zidero.patch.yml 根节点必须是 YAML array，已停止自动修改");
  const OrderedJson entry = mcp_server_entry(launcher);
  bool replaced = false;
  for (auto& operation : patch) {
    // Operations and items of other shapes are passed over unchanged, not treated as errors.
    if (!operation.is_object()) continue;
    auto insert = operation.find("insert");
    if (insert == operation.end() || !insert->is_array()) continue;
    for (auto& item : *insert) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id != item.end() && id->is_string() && *id == kDshMcpServerId) {
        // The search goes on after a match, so duplicates of the id all receive the new entry. The
        // assignment invalidates the id iterator, which is not used again.
        item = entry;
        replaced = true;
      }
    }
  }
  if (!replaced) {
    OrderedJson operation = OrderedJson::object();
    operation["insert"] = OrderedJson::array({entry});
    patch.push_back(std::move(operation));
  }
  return patch;
}

bool exists_now(const fs::path& path) {
  return platform::file_metadata(path).ok();
}

}  // namespace

// A null backup path means no copy was made. The keys in backup_paths match those that
// dsh_desktop_rollback_request_from_json reads, so this object can be sent back for a rollback.
OrderedJson dsh_desktop_config_result_to_json(const DshDesktopConfigResult& result) {
  OrderedJson backups = OrderedJson::object();
  backups["settings_path"] = path_or_null(result.backup_paths.settings_path);
  backups["credentials_path"] = path_or_null(result.backup_paths.credentials_path);
  backups["patch_path"] = path_or_null(result.backup_paths.patch_path);
  OrderedJson json = OrderedJson::object();
  json["settings_path"] = result.settings_path.string();
  json["credentials_path"] = result.credentials_path.string();
  json["patch_path"] = result.patch_path.string();
  json["backup_paths"] = std::move(backups);
  json["models"] = result.models;
  json["changed"] = result.changed;
  return json;
}

// The caller must pass an object. The returned pointer leads into it and holds only until keys are
// added there. A key that is present but null counts as the wrong type and gives an error, not a
// fresh mapping.
Result<OrderedJson*> get_or_insert_yaml_mapping(OrderedJson& mapping, std::string_view key) {
  const std::string name(key);
  auto it = mapping.find(name);
  if (it == mapping.end()) {
    mapping[name] = OrderedJson::object();
    return &mapping[name];
  }
  if (!it->is_object()) return not_a_mapping("VA-vozez " + name);
  return &*it;
}

// Returns an error in every case: the original text first, then a clause saying whether the
// restore worked. With a backup the old text is written back; with none and a file that was absent
// before, the file is deleted; with none and a file that existed, nothing is touched.
Error rollback_dsh_apply_failure(const fs::path& path, const std::optional<fs::path>& backup,
                                 bool existed_before, std::string_view label, std::string_view error) {
  std::optional<std::string> inner;
  if (backup) {
    // The backup is read in full and checked as UTF-8 before the target is overwritten, so an
    // unreadable copy does not replace the current file.
    auto text = platform::read_file_bounded(*backup, kManagedFileLimit);
    if (!text) {
      inner = "无法读取回滚备份：" + text.error().message();
    } else if (auto bad = utf8_error(*text)) {
      inner = "无法读取回滚备份：" + *bad;
    } else if (auto written = write_text_atomically(path, *text, label); !written) {
      inner = written.error().message();
    }
  } else if (!existed_before && exists_now(path)) {
    // Reached only without a backup and for a file absent at the start, so undoing means removing
    // it.
    if (auto removed = platform::remove_file(path); !removed)
      inner = "无法删除新建配置：" + removed.error().message();
  }
  if (inner) return Error(std::string(error) + "；尝试恢复 " + std::string(label) + " 失败：" + *inner);
  return Error(std::string(error) + "；已恢复已写入的 " + std::string(label));
}

Result<DshDesktopConfigResult> configure_cv_buddy(const CvBuddyConfigPaths& paths,
                                                  const std::vector<ModelCatalogEntry>& models,
                                                  std::string_view capability, std::string_view launcher) {
  DshDesktopConfigResult result;
  result.settings_path = paths.settings;
  result.credentials_path = paths.credentials;
  result.patch_path = paths.mcp_patch;
  for (const auto& model : models) result.models.push_back(model.id);
  if (models.empty()) return Error("当前账号没有可配置的私有模型");
  // An alias into the result: write_if_changed records backup paths straight into what the caller
  // receives, and the undo lambdas read them from there.
  auto& backups = result.backup_paths;
  // Must be taken before the first write. Afterwards a created file looks like an edited one, yet
  // undo deletes the first and restores the second.
  const bool settings_existed = exists_now(paths.settings);
  const bool credentials_existed = exists_now(paths.credentials);
  bool settings_written = false;
  bool credentials_written = false;

  // Model settings: failures here end the call with nothing to put back.
  CORVANE_TRY(OrderedJson settings_read,
              read_managed_yaml(paths.settings, kDshSettingsLabel, OrderedJson::object()));
  // settings_read is passed by value, so it keeps the contents as read for the comparison in
  // write_if_changed.
  CORVANE_TRY(OrderedJson settings, configured_settings(settings_read, models));
  CORVANE_TRY_STATUS(write_if_changed(paths.settings, settings, settings_read, kDshSettingsBackupPrefix,
                                      kDshSettingsLabel, backups.settings_path, settings_written));

  // Putting back what this call wrote: the credentials (only after the patch failed), then the
  // settings, each clause added to the text.
  auto undo_settings = [&](const Error& error) {
    return rollback_dsh_apply_failure(paths.settings, backups.settings_path, settings_existed,
                                      kDshSettingsLabel, error.message());
  };
  // Capturing by reference matters here: the credentials backup path is filled in only after this
  // lambda is defined.
  auto undo_both = [&](const Error& error) {
    return undo_settings(rollback_dsh_apply_failure(paths.credentials, backups.credentials_path,
                                                    credentials_existed, kDshCredentialsLabel,
                                                    error.message()));
  };

  // The settings may already be written by now, so a bad capability has to go through the undo
  // instead of a plain return.
  if (!is_valid_local_capability(capability)) return undo_settings(Error(std::string(kBadCapability)));

  // As a lambda, the step keeps the early returns of the CORVANE_TRY macros to itself; in the
  // outer function they would skip the undo below.
  auto credentials_step = [&]() -> Status {
    CORVANE_TRY(OrderedJson read,
                read_managed_yaml(paths.credentials, kDshCredentialsLabel, OrderedJson::object()));
    CORVANE_TRY(OrderedJson credentials, configured_credentials(read, capability));
    return write_if_changed(paths.credentials, credentials, read, kDshCredentialsBackupPrefix,
                            kDshCredentialsLabel, backups.credentials_path, credentials_written);
  };
  if (auto done = credentials_step(); !done) return undo_settings(done.error());

  auto patch_step = [&]() -> Status {
    // The launcher is checked after two files may have been written, so a relative path ends in
    // undo_both.
    if (!platform::is_absolute_path_text(launcher)) return Error("VA-vozez MCP 启动器必须使用绝对路径");
    if (utf8_error(launcher)) return Error("MCP 启动器路径不是有效 Unicode");
    CORVANE_TRY(OrderedJson read, read_managed_yaml(paths.mcp_patch, kDshPatchLabel, OrderedJson::array()));
    CORVANE_TRY(OrderedJson patch, configured_patch(read, launcher));
    bool written = false;
    CORVANE_TRY_STATUS(write_if_changed(paths.mcp_patch, patch, read, kDshPatchBackupPrefix, kDshPatchLabel,
                                        backups.patch_path, written));
    result.changed = result.changed || written;
    return {};
  };
  if (auto done = patch_step(); !done) return undo_both(done.error());

  // One written file is enough: credentials rewritten with the other two unchanged gives true,
  // three unchanged files give false.
  result.changed = result.changed || settings_written || credentials_written;
  return result;
}

// Absent and null members both leave the path empty, a member of another type is an error that
// names it, and unknown keys are ignored. With settings_path "/a" and patch_path null, only the
// settings path is set.
Result<DshDesktopRollbackRequest> dsh_desktop_rollback_request_from_json(const OrderedJson& value) {
  if (!value.is_object()) return Error("backupPaths must be an object");
  DshDesktopRollbackRequest request;
  const auto member = [&](std::string_view key, std::optional<fs::path>& out) -> Status {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) return {};
    if (!found->is_string()) return Error("backupPaths." + std::string(key) + " must be a string or null");
    out = fs::path(found->get<std::string>());
    return {};
  };
  CORVANE_TRY_STATUS(member("settings_path", request.settings_path));
  CORVANE_TRY_STATUS(member("credentials_path", request.credentials_path));
  CORVANE_TRY_STATUS(member("patch_path", request.patch_path));
  return request;
}

Result<std::string> rollback_dsh_desktop_config(const DshDesktopRollbackRequest& request) {
  // Targets come from a new inspection of the profile, not from the request, which supplies only
  // the backup paths.
  CORVANE_TRY(CvBuddyConfigPaths paths, inspect_cv_buddy_web_profile());
  // The references point into request and paths, which both outlive the rows.
  struct Row {
    const std::optional<fs::path>& backup;
    const fs::path& target;
    std::string_view backup_prefix;  // the prefix configure_cv_buddy names its backups with
    std::string_view label;
  };
  const Row rows[] = {
      {request.settings_path, paths.settings, kDshSettingsBackupPrefix, "VA-vozez"},
      {request.credentials_path, paths.credentials, kDshCredentialsBackupPrefix, "VA-vozez credentials"},
      {request.patch_path, paths.mcp_patch, kDshPatchBackupPrefix, "VA-vozez MCP"}};
  std::string restored;
  // Rows run in a fixed order and the first failure ends the call; files restored before it stay
  // restored. Two successes are reported as "A; B".
  for (const Row& row : rows) {
    if (!row.backup) continue;
    // For a target named a.yml this gives "a.yml.before-rollback-".
    const std::string before_rollback_prefix = row.target.filename().string() + ".before-rollback-";
    CORVANE_TRY(std::string target, restore_yaml_backup(row.target, *row.backup, row.backup_prefix,
                                                        before_rollback_prefix, row.label));
    if (!restored.empty()) restored += "; ";
    restored += target;
  }
  // A request without backup paths ends here, so the caller gets an error and not an empty
  // success.
  if (restored.empty()) return Error("没有可恢复的 VA-vozez 备份");
  return restored;
}

}  // namespace corvane::client
