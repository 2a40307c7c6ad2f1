/*
 * Deletes the client's identity files from its profile once the tunnel has stopped. The work has
 * two steps: planning turns the requested path into a list of folder and name pairs and deletes
 * nothing, then removal deletes those entries relative to opened folder handles. The coroutine at
 * the end stops the tunnel first and runs both steps on the blocking pool, so file calls do not
 * hold up the caller's executor. A path refused by the planning step therefore leaves the files in
 * place but the tunnel already stopped.
 */
#include "control_pipe/identity_reset.h"

#include <map>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "control_pipe/request_validation.h"
#include "files/logging.h"
#include "helper_contracts/blocking_work.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "platform/machine.h"
#include "platform/os_error.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_helper";
constexpr std::string_view kUnexpectedPath = "refusing to delete unexpected identity path";
// Written with "/" because it is matched against text from slashed(); the match is exact, letter
// case included.
constexpr std::string_view kRoamingProtectedSuffix = "/AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi";

// Gives text checks one separator to deal with. The result serves comparisons only; file
// operations keep the fs::path.
std::string slashed(const fs::path& path) {
  std::string text = to_valid_utf8(path.string());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The size test must come first: with a shorter text the unsigned subtraction would wrap around
// and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The file name with everything after its last "." replaced by "ott.jwt" (".ott.jwt" appended
// when it has no ".").
std::string one_time_token_name(const std::string& file_name) {
  // Only the last "." counts: "ziti-identity.dpapi" has it at index 13, so 14 characters are kept
  // and the result is "ziti-identity.ott.jwt".
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos) return file_name + ".ott.jwt";
  return file_name.substr(0, dot + 1) + "ott.jwt";
}

// Tells "already gone" from a real failure; removal counts a missing file or folder as done.
bool is_missing(const Error& error) {
  return error.is_os(platform::os_error::kFileNotFound) || error.is_os(platform::os_error::kPathNotFound);
}

}  // namespace

// The path is checked as given and again once its folder is resolved, since a link could lead a
// managed-looking path elsewhere. Only the parent is resolved: the last component keeps its name,
// and a link there is caught by the file type check during removal.
Result<IdentityResetPlan> plan_identity_reset(const std::string& identity_path,
                                              const Result<fs::path>& client_profile) {
  if (!platform::is_absolute_path_text(identity_path) || !is_managed_identity_path(identity_path)) {
    return Error(std::string(kUnexpectedPath));
  }
  const fs::path path = platform::host_path(identity_path);
  if (!path.has_filename()) return Error("identity path has no file name");
  if (!path.has_parent_path()) return Error("identity path has no parent directory");
  auto directory = platform::canonical_path(path.parent_path());
  if (!directory) return Error("resolve identity directory: " + directory.error().message());
  const fs::path resolved = *directory / path.filename();
  if (!is_managed_identity_path(slashed(resolved))) {
    return Error("refusing to delete identity through a redirected directory");
  }
  // Only the client's own identity files: the resolved path must lie in its profile.
  auto profile =
      client_profile ? platform::canonical_path(*client_profile) : Result<fs::path>(client_profile.error());
  // Both sides are canonical, so like is compared with like. A profile that is unknown or cannot
  // be resolved refuses the request too.
  if (!profile || !path_is_inside(resolved, *profile)) return Error(std::string(kUnexpectedPath));

  IdentityResetPlan plan;
  const std::string file_name = resolved.filename().string();
  // Names may repeat: for "ziti-identity.dpapi" the list holds that name and
  // "ziti-identity.ott.jwt" twice. Once the first removal succeeds, the second finds nothing and
  // is skipped.
  for (const std::string& name :
       {file_name, one_time_token_name(file_name), std::string("ziti-identity.dpapi"),
        std::string("ziti-identity.json"), std::string("ziti-identity.ott.jwt")}) {
    plan.candidates.push_back({*directory, name});
  }
  if (ends_with(slashed(resolved), kRoamingProtectedSuffix)) {
    // Two parents up from ".../AppData/Roaming/ai.corvane.vpn" is ".../AppData", from which the
    // "Local" branch is reached. If this folder cannot be resolved, the plan simply goes without
    // it.
    auto runtime_dir = platform::canonical_path(directory->parent_path().parent_path() / "Local" /
                                                "ai.corvane.vpn" / "runtime");
    if (runtime_dir) {
      fs::path runtime_copy = *runtime_dir / "ziti-identity.runtime.json";
      // This folder was resolved separately, so it has to pass the same two checks as the
      // requested path.
      if (is_managed_identity_path(slashed(runtime_copy)) && path_is_inside(runtime_copy, *profile)) {
        plan.candidates.push_back({*runtime_dir, "ziti-identity.runtime.json"});
      }
    }
  }
  return plan;
}

// A failure does not end the loop: the other candidates are still tried and the failures are
// reported together. Missing entries count as success, so running the same plan again after a full
// removal succeeds.
Status remove_planned_identity_artifacts(const IdentityResetPlan& plan) {
  // Each folder is opened once, without following a link anywhere on its path, and every file
  // is removed relative to it: a folder swapped for a link after the plan was made is refused,
  // never followed.
  std::map<fs::path, Result<platform::FolderHandle>> folders;
  std::vector<std::string> records;
  for (const auto& candidate : plan.candidates) {
    const fs::path shown = candidate.folder / candidate.name;
    auto found = folders.find(candidate.folder);
    if (found == folders.end())
      found =
          folders.emplace(candidate.folder, platform::FolderHandle::open_no_follow(candidate.folder)).first;
    // A failed open is kept in the map as well, so later candidates of that folder meet the same
    // error without another attempt.
    const Result<platform::FolderHandle>& folder = found->second;
    if (!folder) {
      if (is_missing(folder.error())) continue;
      records.push_back(shown.string() + ": " + folder.error().message());
      continue;
    }
    auto metadata = folder->entry_metadata(candidate.name);
    if (!metadata) {
      if (is_missing(metadata.error())) continue;
      records.push_back(shown.string() + ": " + metadata.error().message());
      continue;
    }
    // Folders and links are never removed: a link may lead anywhere.
    if (metadata->type != platform::FileType::regular) {
      records.push_back(shown.string() + ": not a regular file");
      continue;
    }
    auto removed = folder->remove_regular_file(candidate.name);
    if (!removed) {
      // The file can vanish between the metadata query and this call, which is the wanted end
      // state.
      if (is_missing(removed.error())) continue;
      log_warn(kLogTarget, "remove ziti identity artifact failed: " + removed.error().message(),
               {text_field("path", shown.string())});
      records.push_back(shown.string() + ": " + removed.error().message());
    }
  }
  if (records.empty()) return {};
  std::string joined;
  for (const auto& record : records) {
    if (!joined.empty()) joined += "; ";
    joined += record;
  }
  return Error("failed to remove Ziti identity artifact(s): " + joined);
}

Status remove_identity_artifacts(const std::string& identity_path, const Result<fs::path>& client_profile) {
  CORVANE_TRY(IdentityResetPlan plan, plan_identity_reset(identity_path, client_profile));
  return remove_planned_identity_artifacts(plan);
}

boost::asio::awaitable<Status> reset_identity_artifacts(HelperCommand command, TunnelSupervisor& supervisor,
                                                        Result<fs::path> client_profile,
                                                        boost::asio::thread_pool& blocking) {
  if (!command.identity_path) co_return Error("ziti_reset_identity requires identity_path");
  // If the tunnel cannot be stopped, its error is returned and no file is touched.
  Status stopped = co_await supervisor.stop_tunnel_locked();
  if (!stopped) co_return stopped;
  const std::string identity_path = *command.identity_path;
  // Captures copies, so the work on the pool does not refer to this coroutine's variables.
  auto remove = [identity_path, client_profile] {
    return remove_identity_artifacts(identity_path, client_profile);
  };
  auto outcome = co_await run_blocking(blocking, std::move(remove));
  // Two layers of failure: the task may not have finished at all, or it finished and its value
  // holds the status of the removal.
  if (!outcome.done()) co_return Error("identity reset task failed: " + outcome.failure);
  co_return std::move(*outcome.value);
}

}  // namespace corvane::helper
