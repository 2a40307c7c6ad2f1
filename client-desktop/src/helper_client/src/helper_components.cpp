/*
 * Finds the helper and its companion files beside the client, and decides whether the installed
 * copies still match them. Lookups start from the client's executable path, which tests can
 * override, and results are compared byte for byte with the installed folder. The version probe
 * first asks the service manager and the ownership check, and reads files only when their answers
 * leave the question open. Overrides are shared process-wide state behind one mutex.
 */
#include "helper_client/helper_components.h"

#include <mutex>
#include <utility>

#include "app/timed_read.h"
#include "base/redaction.h"
#include "files/file_compare.h"
#include "files/logging.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_ownership.h"
#include "helper_client/helper_service_control.h"
#include "helper_client/within.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/ziti_sidecar_contract.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";

// One mutex guards the three values below. Their accessors return plain references and take no
// lock, so a caller must hold it for as long as it uses the reference.
std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<fs::path>& executable_override() {
  static std::optional<fs::path> path;
  return path;
}
std::optional<fs::path>& server_image_override() {
  static std::optional<fs::path> path;
  return path;
}
bool& own_account_accepted() {
  static bool accepted = false;
  return accepted;
}

// False for a missing path as well as for a directory, so a folder with a component's name is not
// taken for the component.
bool regular_file_at(const fs::path& path) {
  auto metadata = platform::file_metadata(path);
  return metadata && metadata->type == platform::FileType::regular;
}

fs::path installed_tunnel_program() {
  return installed_components_dir() / std::string(kTunnelExeName);
}

}  // namespace

fs::path installed_components_dir() {
  return helper::helper_data_dir() / "bin";
}

// The lock covers just the override; the default path is built after it is released.
fs::path helper_server_image() {
  {
    std::lock_guard lock(override_mutex());
    if (server_image_override()) return *server_image_override();
  }
  return installed_components_dir() / std::string(kHelperExeName);
}

void set_helper_server_image_for_testing(std::optional<fs::path> image) {
  std::lock_guard lock(override_mutex());
  server_image_override() = std::move(image);
}

// Returns the earlier setting, so that a test can put it back afterwards.
bool set_helper_server_own_account_for_testing(bool accepted) {
  std::lock_guard lock(override_mutex());
  return std::exchange(own_account_accepted(), accepted);
}

bool helper_server_own_account_accepted() {
  std::lock_guard lock(override_mutex());
  return own_account_accepted();
}

Result<fs::path> client_executable_path() {
  {
    std::lock_guard lock(override_mutex());
    if (executable_override()) return *executable_override();
  }
  return platform::current_executable_path();
}

void set_client_executable_path_for_testing(std::optional<fs::path> path) {
  std::lock_guard lock(override_mutex());
  executable_override() = std::move(path);
}

// The first regular file wins, so the order is the priority. For a client in C:\App the search
// goes through C:\App, C:\App\binaries, C:\App\resources and then C:\. An empty result covers both
// an unknown client path and a file found nowhere.
std::optional<fs::path> find_bundled_component(std::string_view file_name) {
  auto exe = client_executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const fs::path dir = exe->parent_path();
  const std::string name(file_name);
  std::vector<fs::path> candidates = {dir / name, dir / "binaries" / name, dir / "resources" / name};
  // The parent of a root folder is the root itself, which would just repeat the first candidate.
  if (dir.has_parent_path() && dir.parent_path() != dir) candidates.push_back(dir.parent_path() / name);
#if defined(CORVANE_DEVELOPMENT_BUILD) && defined(CORVANE_DESKTOP_SOURCE_DIR)
  // Only the machine that built a development build has its source folder.
  candidates.push_back(fs::path(CORVANE_DESKTOP_SOURCE_DIR) / "binaries" / name);
  candidates.push_back(fs::path(CORVANE_DESKTOP_SOURCE_DIR) / "resources" / name);
#endif
  for (const auto& candidate : candidates) {
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

// Stops at the first missing companion and names that one in the error.
Status check_bundled_companions() {
  for (auto name : {kTunnelExeName, kWintunName}) {
    if (find_bundled_component(name)) continue;
    return Error(
        "无法安装 Corvane Zuro 网络助手服务：安装包中缺少组件 " + std::string(name) +
        "，这个 Corvane Zuro 安装包不完整。请安装 IT 提供的完整安装包后重试。（Bundled Windows companion " +
        std::string(name) + " was not found）");
  }
  return {};
}

// Looks right beside the client and nowhere else, unlike the wider search used for companions.
Result<std::string> find_bundled_helper_exe() {
  auto exe = client_executable_path();
  if (!exe) return Error("Cannot find exe: " + exe.error().message());
  if (!exe->has_parent_path()) return Error("Cannot find exe directory");
  const fs::path path = exe->parent_path() / std::string(kHelperExeName);
  if (!platform::file_metadata(path)) return Error("Helper binary not found at " + path.string());
  return path.string();
}

// File access runs through the gated, time-limited read, so a slow disk cannot hold up the caller
// beyond the limits.
asio::awaitable<Result<std::string>> discover_bundled_helper_timed() {
  const auto timings = helper_client_timings();
  co_return co_await timed_gated_read<std::string>(
      read_gate("Bundled Windows helper discovery"), "Bundled Windows helper discovery",
      timings.discovery_gate_wait, timings.discovery_timeout, [] { return find_bundled_helper_exe(); });
}

// True asks for an update. Checks go from cheap to costly: markers, presence, then file contents.
// A shipped helper that cannot be found is an error, since there is nothing to compare with, while
// a shipped companion that cannot be found counts as outdated.
Result<bool> helper_components_outdated() {
  const fs::path installed = installed_components_dir();
  // One marker in the installed folder settles the answer, even before the shipped helper is
  // looked up.
  for (const auto& marker : helper::component_update_marker_names()) {
    if (platform::file_metadata(installed / marker)) return true;
  }
  CORVANE_TRY(std::string shipped_helper, find_bundled_helper_exe());
  const fs::path installed_helper = installed / std::string(kHelperExeName);
  if (!regular_file_at(installed_helper)) return true;
  if (!files_identical(installed_helper, fs::path(shipped_helper))) return true;
  for (auto name : {kTunnelExeName, kWintunName}) {
    auto shipped = find_bundled_component(name);
    if (!shipped) return true;
    // The tunnel program gets an extra check against the installed copy. Its failure leaves the
    // function as an error and is not turned into "outdated"; the level it returns is not needed
    // here.
    if (name == kTunnelExeName) {
      CORVANE_TRY(auto level, helper::check_bundled_sidecar(*shipped, installed_tunnel_program()));
      (void)level;
    }
    if (!files_identical(installed / std::string(name), *shipped)) return true;
  }
  return false;
}

namespace {

// Picks an answer from the service state. Access denied gives true, because the permissions need
// repair. A running service goes straight to the file comparison. A stopped or unregistered one
// first has ownership checked: a standalone helper gives false, and no service with no standalone
// helper gives true. A stopped service without one is compared by files.
asio::awaitable<Result<bool>> probe_version_steps() {
  auto inspected = co_await inspect_helper_service_with_retries();
  if (!inspected) {
    const std::string error = inspected.error().message();
    if (is_access_denied_error(error)) {
      log_warn(kLogTarget, "Windows helper service permissions require repair", {text_field("error", error)});
      co_return true;
    }
    co_return std::move(inspected).error();
  }
  const auto& state = *inspected;
  if (!state || *state == HelperServiceState::stopped) {
    auto standalone = co_await read_standalone_helper_ownership();
    if (!standalone) co_return std::move(standalone).error();
    if (*standalone) co_return false;
    if (!state) co_return true;
  }
  const auto timings = helper_client_timings();
  co_return co_await timed_gated_read<bool>(
      read_gate("Windows helper file version"), "Windows helper file version", timings.file_version_gate_wait,
      timings.file_version_timeout, [] { return helper_components_outdated(); });
}

}  // namespace

// The steps have limits of their own, but together they could add up; this deadline bounds the
// whole sequence.
asio::awaitable<Result<bool>> probe_helper_version() {
  const auto deadline = helper_client_timings().version_probe_deadline;
  auto outcome = co_await within(deadline, probe_version_steps());
  if (!outcome) {
    co_return Error("Windows helper version probe exceeded its " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                    " second total deadline");
  }
  co_return std::move(*outcome);
}

// Recognises a denial from message text, in lower case except for the hexadecimal code.
bool is_access_denied_error(std::string_view text) {
  const std::string lowered = ascii_lowercase(text);
  if (lowered.find("access is denied") != std::string::npos ||
      lowered.find("permission denied") != std::string::npos ||
      std::string_view(text).find("0x80070005") != std::string_view::npos) {
    return true;
  }
  // "os error 5" and "win32 error 5" count only as the whole number 5 (not 53 or 500).
  for (std::string_view phrase : std::initializer_list<std::string_view>{"os error 5", "win32 error 5"}) {
    // The search continues after a rejected hit, so "os error 53, then os error 5" still matches
    // at its second place. A hit at the very end of the text counts, as no digit follows it.
    for (auto at = lowered.find(phrase); at != std::string::npos; at = lowered.find(phrase, at + 1)) {
      const auto end = at + phrase.size();
      if (end >= lowered.size() || lowered[end] < '0' || lowered[end] > '9') return true;
    }
  }
  return false;
}

// Requires the installed tunnel program and wintun to equal the shipped ones, and changes nothing
// itself. Success returns a fixed text, not a path; any difference returns an error that asks for
// a helper update.
Result<std::string> ensure_helper_components_current(const fs::path& shipped_tunnel_program) {
  CORVANE_TRY(auto level, helper::check_bundled_sidecar(shipped_tunnel_program, installed_tunnel_program()));
  (void)level;
  auto wintun = find_bundled_component(kWintunName);
  if (!wintun) return Error("bundled wintun.dll was not found");
  const std::string outdated =
      "Windows network helper components are outdated; update the network helper first";
  if (!files_identical(shipped_tunnel_program, installed_tunnel_program())) return Error(outdated);
  if (!files_identical(*wintun, installed_components_dir() / std::string(kWintunName)))
    return Error(outdated);
  return std::string(kInstalledTunnelProgramText);
}

}  // namespace corvane::client
