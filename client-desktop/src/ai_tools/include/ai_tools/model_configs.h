// The model and MCP entries the client writes into OpenCode's opencode.json and WorkBuddy's
// models.json and mcp.json, the folders those files live in, and the rollbacks of the three
// files. Every writer reads with a guarded read, changes the document in memory, answers
// `changed` false without touching the file when nothing differs, and otherwise backs the file up
// and replaces it whole (ai_tools/managed_files.h). All synchronous; they block for file I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_dispatcher.h"
#include "base/json.h"
#include "base/result.h"
#include "llm_proxy/llm_proxy_service.h"

namespace corvane::client {

// The proxy's base URL as the tools get it: "http://127.0.0.1:17631/v1".
std::string ai_tool_proxy_base_url();

// The answer of configure_opencode and configure_workbuddy.
struct ModelConfigResult {
  std::string path;
  std::optional<std::string> backup_path;
  std::vector<std::string> models;
  bool changed = false;
};
OrderedJson model_config_result_to_json(const ModelConfigResult& result);

// --- OpenCode ----------------------------------------------------------------------------------
// "{APPDATA}/opencode/opencode.json"; APPDATA must be set, non-empty, valid Unicode and absolute.
Result<std::filesystem::path> opencode_config_path();
// Sets provider."corvane-private" to the proxy entry with one model per distinct id.
Result<ModelConfigResult> write_opencode_config(const std::filesystem::path& path,
                                                const std::vector<std::string>& model_ids,
                                                std::string_view local_capability);
Result<std::string> rollback_opencode_config(const std::filesystem::path& backup);

// --- WorkBuddy ---------------------------------------------------------------------------------
// "{USERPROFILE}/.workbuddy/models.json"; USERPROFILE must be set, non-empty and absolute.
Result<std::filesystem::path> workbuddy_home_dir();
// CODEBUDDY_CONFIG_DIR when set (must be absolute), else ".workbuddy" in the profile folder
// (USERPROFILE, or HOMEDRIVE followed by HOMEPATH), which must be absolute.
Result<std::filesystem::path> workbuddy_config_dir();
// Adds or updates one entry per catalogue model, matched by `id`; other elements stay.
Result<ModelConfigResult> write_workbuddy_models(const std::filesystem::path& path,
                                                 const std::vector<ModelCatalogEntry>& catalogue,
                                                 std::string_view local_capability);
Result<std::string> rollback_workbuddy_config(const std::filesystem::path& backup);

// --- WorkBuddy MCP -----------------------------------------------------------------------------
// The link bridge program beside the client's main program, under the platform's program name
// ("corvane-link-mcp.exe" on Windows).
inline constexpr std::string_view kMcpLauncherStem = "corvane-link-mcp";

// The canonical path of the link bridge beside `main_program` (a regular file).
Result<std::string> mcp_launcher_path_beside(const std::filesystem::path& main_program);
// The same beside the running client.
Result<std::string> mcp_launcher_path();
// Registers mcpServers."corvane-link" (stdio, the launcher, no arguments, enabled) in
// mcp.json beside models.json.
// The answer is the dispatcher's WorkbuddyMcpConfigResult (path, backup_path, launcher_path,
// changed).
Result<WorkbuddyMcpConfigResult> write_workbuddy_mcp_config(const std::string& launcher_path);
Result<std::string> rollback_workbuddy_mcp_config(const std::filesystem::path& backup);

// --- Leftovers -----------------------------------------------------------------------------------
// Removes the temporary files that writers killed before their rename left beside opencode.json,
// WorkBuddy's models.json and mcp.json: only files of the atomic writes' own naming whose writer
// process is gone. A file whose place cannot be resolved is skipped. Blocking (a folder listing
// per file).
void remove_stale_ai_tool_temporaries();

}  // namespace corvane::client
