/*
 * Merges the client's own entries into three JSON files that belong to other desktop tools, so
 * that those tools send model requests to the local proxy and can start the client's MCP launcher.
 * The writers share one path: read the file, check the shape of the parts they touch, compare with
 * what they want, and return early with changed false if nothing differs. Otherwise they back up
 * first and then replace the file atomically, so a failed backup leaves it untouched. The rollback
 * functions find their target again from the environment and take just the backup path from the
 * caller.
 */
#include "ai_tools/model_configs.h"

#include <set>

#include <fmt/format.h>

#include "ai_tools/managed_files.h"
#include "base/utf8.h"
#include "llm_proxy/llm_proxy_state.h"
#include "platform/canonical_path.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;

// Key of the client's entry under "provider". A later run finds the entry by this key, so another
// value would leave the former entry in place beside the new one.
constexpr std::string_view kOpenCodeProvider = "corvane-private";
constexpr std::int64_t kModelContextLimit = 131072;
constexpr std::int64_t kModelOutputLimit = 32768;
constexpr std::string_view kMcpServerName = "corvane-link";

// A folder taken from the environment: set, non-empty, valid Unicode and absolute, so nothing
// is ever written relative to the client's working folder.
Result<fs::path> absolute_env_folder(std::string_view name, std::string_view not_set,
                                     std::string_view not_absolute) {
  // Unset, empty and invalid Unicode all give the same "not set" message. The Unicode test comes
  // before utf8_path, which is handed the text as UTF-8.
  auto value = platform::get_env(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return Error(std::string(not_set));
  fs::path folder = platform::utf8_path(*value);
  if (!platform::is_absolute_path(folder)) return Error(std::string(not_absolute));
  return folder;
}

// Builds the whole provider entry afresh, so that write_opencode_config can compare it in one step
// with the one on disk. The ids are object keys: a repeated id overwrites itself and appears once.
Json opencode_entry(const std::vector<std::string>& model_ids, std::string_view capability) {
  Json models = Json::object();
  for (const auto& id : model_ids) {
    Json model = Json::object();
    model["limit"] = Json{{"context", kModelContextLimit}, {"output", kModelOutputLimit}};
    model["name"] = id;
    models[id] = std::move(model);
  }
  Json entry = Json::object();
  entry["models"] = std::move(models);
  entry["name"] = "Corvane 私有模型";
  entry["npm"] = "@ai-sdk/openai-compatible";
  entry["options"] = Json{{"apiKey", std::string(capability)}, {"baseURL", ai_tool_proxy_base_url()}};
  return entry;
}

// Sets exactly the keys the client manages in a model entry. write_workbuddy_models copies them
// one by one, so a key added here would also overwrite the user's value in existing entries.
Json workbuddy_entry(const ModelCatalogEntry& model, std::string_view capability) {
  Json entry = Json::object();
  entry["apiKey"] = std::string(capability);
  entry["id"] = model.id;
  entry["maxInputTokens"] = kModelContextLimit;
  entry["maxOutputTokens"] = kModelOutputLimit;
  entry["name"] = model.id;
  // A capability the catalogue leaves unset is written as false, so the tool is not told of a
  // feature that was not reported.
  entry["supportsImages"] = model.supports_vision.value_or(false);
  entry["supportsReasoning"] = model.supports_reasoning.value_or(false);
  entry["supportsToolCall"] = model.supports_tools.value_or(false);
  entry["url"] = ai_tool_proxy_base_url();
  entry["useCustomProtocol"] = false;
  entry["vendor"] = "Custom";
  return entry;
}

std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

Result<fs::path> workbuddy_mcp_path() {
  // The first path ends in models.json, so its parent is the folder both files share. A profile of
  // C:\Users\me gives C:\Users\me\.workbuddy\mcp.json.
  CORVANE_TRY(fs::path models, workbuddy_home_dir());
  return models.parent_path() / "mcp.json";
}

}  // namespace

std::string ai_tool_proxy_base_url() {
  return fmt::format("http://{}:{}/v1", kLlmProxyListenHost, kLlmProxyPort);
}

OrderedJson model_config_result_to_json(const ModelConfigResult& result) {
  OrderedJson json;
  json["path"] = result.path;
  json["backup_path"] = json_or_null(result.backup_path);
  json["models"] = result.models;
  json["changed"] = result.changed;
  return json;
}

// --- OpenCode ----------------------------------------------------------------------------------

Result<fs::path> opencode_config_path() {
  CORVANE_TRY(fs::path appdata, absolute_env_folder("APPDATA", "APPDATA 未设置，无法定位 OpenCode",
                                                    "APPDATA 不是绝对路径，无法定位 OpenCode"));
  return appdata / "opencode" / "opencode.json";
}

Result<ModelConfigResult> write_opencode_config(const fs::path& path,
                                                const std::vector<std::string>& model_ids,
                                                std::string_view local_capability) {
  CORVANE_TRY(Json root, read_opencode_config(path));
  if (!root.is_object()) return Error("OpenCode 配置根节点必须是 JSON object");
  // Only an absent key is filled in. A key that holds another type, such as null or an array, is
  // refused below, since replacing it would discard the user's data.
  if (!root.contains("provider")) root["provider"] = Json::object();
  Json& providers = root["provider"];
  if (!providers.is_object()) return Error("OpenCode provider 配置不是 JSON object，已停止自动修改");

  ModelConfigResult result{path.string(), std::nullopt, model_ids, false};
  Json entry = opencode_entry(model_ids, local_capability);
  // Compared before anything is stored, so a repeated call with the same models and capability
  // makes no backup and leaves the file alone. A new capability makes the entry differ and leads
  // to a write.
  if (auto existing = providers.find(kOpenCodeProvider);
      existing != providers.end() && managed_json_equal(*existing, entry)) {
    return result;
  }
  // Replaces the entry as a whole, including anything the user added inside it. Other providers
  // and other root keys stay as they were read.
  providers[std::string(kOpenCodeProvider)] = std::move(entry);

  // Up to here the change exists only in memory. An existing file must be copied before the write
  // below; a missing one leaves backup_path empty.
  auto metadata = platform::file_metadata(path);
  if (metadata) {
    const fs::path copy = new_backup_path(path, "opencode.json.backup-");
    CORVANE_TRY_STATUS(copy_to_new_backup(path, copy, kOpenCodeLabel));
    result.backup_path = copy.string();
  } else if (!metadata.error().is_os(2) && !metadata.error().is_os(3)) {
    // Codes 2 and 3 are the Windows errors for a missing file and a missing folder, which are
    // normal on first use. Any other failure stops here, because the file may exist and would be
    // replaced without a backup.
    return Error(fmt::format("无法读取配置属性：{}", metadata.error().message()));
  }
  CORVANE_TRY_STATUS(write_json_atomically(path, root, kOpenCodeLabel));
  result.changed = true;
  return result;
}

Result<std::string> rollback_opencode_config(const fs::path& backup) {
  CORVANE_TRY(fs::path target, opencode_config_path());
  // The first prefix is the one write_opencode_config gives its backups, so the two must stay in
  // step. The reader is named here because this file is read through read_opencode_config, not
  // read_managed_json.
  return restore_json_backup(target, backup, "opencode.json.backup-", "opencode.json.before-rollback-",
                             kOpenCodeLabel, BackupReader::opencode);
}

// --- WorkBuddy ---------------------------------------------------------------------------------

Result<fs::path> workbuddy_home_dir() {
  CORVANE_TRY(fs::path profile, absolute_env_folder("USERPROFILE", "USERPROFILE 未设置，无法定位 WorkBuddy",
                                                    "USERPROFILE 不是绝对路径，无法定位 WorkBuddy"));
  // The result is the models file itself, not a folder, in spite of the function's name. Callers
  // that need the folder take the parent.
  return profile / ".workbuddy" / "models.json";
}

// Tries CODEBUDDY_CONFIG_DIR, then USERPROFILE, then HOMEDRIVE joined with HOMEPATH. Once the
// first is set it is final: an empty or relative value is an error, whereas an empty USERPROFILE
// moves on to the next source.
Result<fs::path> workbuddy_config_dir() {
  if (auto configured = platform::get_env("CODEBUDDY_CONFIG_DIR")) {
    fs::path folder = platform::utf8_path(*configured);
    if (configured->empty() || !platform::is_absolute_path(folder))
      return Error("CODEBUDDY_CONFIG_DIR 必须是绝对路径");
    return folder;
  }
  std::optional<std::string> profile = platform::get_env("USERPROFILE");
  if (!profile || profile->empty()) {
    auto drive = platform::get_env("HOMEDRIVE");
    auto home = platform::get_env("HOMEPATH");
    if (drive && home && !drive->empty() && !home->empty()) {
      // Plain joining is enough because HOMEPATH starts with a backslash: "C:" and "\Users\me"
      // give "C:\Users\me".
      profile = *drive + *home;
    } else {
      profile.reset();
    }
  }
  if (!profile) return Error("无法定位当前用户目录，不能配置 WorkBuddy 市场");
  fs::path folder = platform::utf8_path(*profile);
  if (!platform::is_absolute_path(folder))
    return Error("当前用户目录不是绝对路径，已停止配置 WorkBuddy 市场");
  return folder / ".workbuddy";
}

// Updates the array model by model, matching on id. Elements for other models and unknown keys
// inside a matched one survive, and new models go to the end. An empty catalogue changes nothing
// and so writes nothing.
Result<ModelConfigResult> write_workbuddy_models(const fs::path& path,
                                                 const std::vector<ModelCatalogEntry>& catalogue,
                                                 std::string_view local_capability) {
  CORVANE_TRY(Json root, read_managed_json(path, kWorkBuddyLabel));
  if (!root.is_array()) return Error("WorkBuddy models.json 根节点必须是 JSON array，已停止自动修改");

  ModelConfigResult result{path.string(), std::nullopt, {}, false};
  bool changed = false;
  for (const auto& model : catalogue) {
    Json entry = workbuddy_entry(model, local_capability);
    result.models.push_back(model.id);
    // Points into root, and push_back may move the elements, so the search starts anew for each
    // model. An id repeated in the catalogue finds the element added for its first occurrence.
    Json* match = nullptr;
    for (auto& element : root) {
      if (!element.is_object()) continue;
      auto id = element.find("id");
      // The type is tested first because get_ref throws on a value that is not a string. The first
      // element with the id is updated; later duplicates stay as they are.
      if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == model.id) {
        match = &element;
        break;
      }
    }
    if (match == nullptr) {
      root.push_back(std::move(entry));
      changed = true;
      continue;
    }
    // Copies single keys instead of replacing the element, which keeps settings the user added to
    // it.
    for (auto& [key, value] : entry.items()) {
      auto current = match->find(key);
      if (current == match->end() || !managed_json_equal(*current, value)) {
        (*match)[key] = value;
        changed = true;
      }
    }
    // A contextWindow that is not an object is dropped, while an object is kept. The removal
    // counts as a change, so it can cause a write by itself.
    if (auto window = match->find("contextWindow"); window != match->end() && !window->is_object()) {
      match->erase(window);
      changed = true;
    }
  }
  if (!changed) return result;

  CORVANE_TRY(auto backup, create_unique_backup(path, "models.json.backup-"));
  result.backup_path = path_text(backup);
  CORVANE_TRY_STATUS(write_json_atomically(path, root, kWorkBuddyLabel));
  result.changed = true;
  return result;
}

Result<std::string> rollback_workbuddy_config(const fs::path& backup) {
  CORVANE_TRY(fs::path target, workbuddy_home_dir());
  return restore_json_backup(target, backup, "models.json.backup-", "models.json.before-rollback-",
                             kWorkBuddyLabel);
}

// --- WorkBuddy MCP -----------------------------------------------------------------------------

Result<std::string> mcp_launcher_path_beside(const fs::path& main_program) {
  if (!platform::is_absolute_path(main_program))
    return Error("Corvane Zuro 主程序路径不是绝对路径，已停止配置 MCP");
  // A root such as "C:\" is its own parent, which the second test catches.
  if (!main_program.has_parent_path() || main_program.parent_path() == main_program) {
    return Error("Corvane Zuro 主程序目录无效");
  }
  const fs::path launcher = main_program.parent_path() / platform::program_file_name(kMcpLauncherStem);
  auto metadata = platform::file_metadata(launcher);
  if (!metadata) {
    return Error(
        fmt::format("未找到随应用安装的 MCP 启动器 {}：{}", launcher.string(), metadata.error().message()));
  }
  if (metadata->type != platform::FileType::regular) {
    return Error(fmt::format("随应用安装的 MCP 启动器不是普通文件：{}", launcher.string()));
  }
  // Resolved after the existence and type checks, so a missing launcher gets the more telling
  // message. The canonical text is what ends up as the command in mcp.json.
  auto canonical = platform::canonical_path(launcher);
  if (!canonical) return Error(fmt::format("无法规范化 MCP 启动器路径：{}", canonical.error().message()));
  return canonical->string();
}

Result<std::string> mcp_launcher_path() {
  auto program = platform::current_executable_path();
  if (!program) return Error(fmt::format("无法定位 Corvane Zuro 安装目录：{}", program.error().message()));
  return mcp_launcher_path_beside(*program);
}

Result<WorkbuddyMcpConfigResult> write_workbuddy_mcp_config(const std::string& launcher_path) {
  CORVANE_TRY(fs::path path, workbuddy_mcp_path());
  // The launcher's canonical form on Windows ("\\?\C:\...") is absolute there too.
  if (!platform::is_absolute_path(platform::utf8_path(launcher_path)))
    return Error("WorkBuddy MCP 启动器必须使用绝对路径");
  if (!is_valid_utf8(launcher_path)) return Error("MCP 启动器路径不是有效 Unicode");
  CORVANE_TRY(Json root, read_managed_json(path, kWorkBuddyMcpLabel));
  if (!root.is_object()) return Error("WorkBuddy mcp.json 根节点必须是 JSON object，已停止自动修改");
  if (!root.contains("mcpServers")) root["mcpServers"] = Json::object();
  Json& servers = root["mcpServers"];
  if (!servers.is_object())
    return Error("WorkBuddy mcp.json 的 mcpServers 必须是 JSON object，已停止自动修改");

  Json entry =
      Json{{"type", "stdio"}, {"command", launcher_path}, {"args", Json::array()}, {"disabled", false}};
  WorkbuddyMcpConfigResult result{path.string(), std::nullopt, launcher_path, false};
  // The comparison covers the whole entry. If the user has set disabled to true, the entry differs
  // and this call turns it back to false.
  if (auto existing = servers.find(kMcpServerName);
      existing != servers.end() && managed_json_equal(*existing, entry)) {
    return result;
  }
  servers[std::string(kMcpServerName)] = std::move(entry);
  CORVANE_TRY(auto backup, create_unique_backup(path, "mcp.json.backup-"));
  result.backup_path = path_text(backup);
  CORVANE_TRY_STATUS(write_json_atomically(path, root, kWorkBuddyMcpLabel));
  result.changed = true;
  return result;
}

Result<std::string> rollback_workbuddy_mcp_config(const fs::path& backup) {
  CORVANE_TRY(fs::path target, workbuddy_mcp_path());
  return restore_json_backup(target, backup, "mcp.json.backup-", "mcp.json.before-rollback-",
                             kWorkBuddyMcpLabel);
}

// --- Leftovers -----------------------------------------------------------------------------------

void remove_stale_ai_tool_temporaries() {
  // A location that cannot be resolved is skipped, so an unset APPDATA does not keep the two files
  // under USERPROFILE from being cleaned up.
  for (const auto& locate : {opencode_config_path, workbuddy_home_dir, workbuddy_mcp_path}) {
    if (auto file = locate()) {
      platform::remove_stale_atomic_temps(*file);
      remove_stale_backup_temporaries(*file);
    }
  }
}

}  // namespace corvane::client
