/*
 * Locates the web profile's package.json under APPDATA, judges its state, and replaces a broken
 * one with a fixed template. Repair goes through inspection first and acts on the invalid state
 * alone, keeping the old file as a backup beside the new one. A second, stricter inspection
 * explains each failure in its own words and, on success, yields the paths of the three config
 * files. Both routes build their paths from the same harness folder, so they agree on which
 * profile they mean.
 */
#include <string>

#include "ai_tools/managed_files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/utf8_check.h"
#include "files/app_data_dir.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "va_app/va_app_detection.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFreshProfile =
    "{\n"
    "  \"name\": \"dsh-profile-web\",\n"
    "  \"private\": true,\n"
    "  \"dependencies\": {},\n"
    "  \"dsh\": {\n"
    "    \"profile\": {\n"
    "      \"bundles\": [\n"
    "        \"@ridavero-ai/dsh-base\",\n"
    "        \"@ridavero-ai/dsh-web-app\"\n"
    "      ]\n"
    "    }\n"
    "  }\n"
    "}\n";
// Ties the template to its exact byte length, so an edit that adds or drops a character stops the
// build.
static_assert(kFreshProfile.size() == 207);

std::string with_cause(std::string_view text, const Error& error) {
  return std::string(text) + error.message();
}

// A missing parent folder counts the same as a missing file, so a profile tree that was never
// created is "missing" and not a failure.
bool is_not_found(const Error& error) {
  return error.os_code() == platform::os_error::kFileNotFound ||
         error.os_code() == platform::os_error::kPathNotFound;
}

fs::path harness_folder_of(const fs::path& app_data) {
  return app_data / std::string(kCvBuddyDataFolder) / "harness";
}

fs::path web_profile_folder_of(const fs::path& harness) {
  return harness / "profiles" / "web";
}

CvBuddyConfigPaths config_paths_in(const fs::path& harness) {
  return CvBuddyConfigPaths{harness / "settings.yaml", harness / ".credentials.yaml",
                            web_profile_folder_of(harness) / "zidero.patch.yml"};
}

// The folder exists as a real folder (not a link); errors as the repair words them.
Status check_profile_folder(const fs::path& folder) {
  auto meta = platform::link_metadata(folder);
  if (!meta) return Error(with_cause("无法检查 VA-vozez profile 目录：", meta.error()));
  if (meta->type != platform::FileType::directory)
    return Error("VA-vozez profile 目录不安全，已停止自动修复");
  return {};
}

}  // namespace

std::string_view cv_buddy_profile_state_text(CvBuddyProfileState state) {
  switch (state) {
    case CvBuddyProfileState::missing:
      return "missing";
    case CvBuddyProfileState::ready:
      return "ready";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumeration.
    case CvBuddyProfileState::invalid:
      break;
  }
  return "invalid";
}

Result<fs::path> cv_buddy_harness_dir() {
  CORVANE_TRY(auto app_data, read_env_dir("APPDATA"));
  return harness_folder_of(app_data);
}

Result<fs::path> cv_buddy_profile_package_path() {
  CORVANE_TRY(auto harness, cv_buddy_harness_dir());
  return web_profile_folder_of(harness) / "package.json";
}

// Splits outcomes in two: system failures become errors, while wrong type, size, encoding, JSON or
// bundles become the invalid state that the repair acts on.
Result<CvBuddyProfileState> inspect_cv_buddy_profile_package(const fs::path& path) {
  auto meta = platform::link_metadata(path);
  if (!meta) {
    if (is_not_found(meta.error())) return CvBuddyProfileState::missing;
    return Error(with_cause("无法检查 VA-vozez web profile：", meta.error()));
  }
  // A file of exactly the limit still passes; one byte more is invalid and is not read.
  if (meta->type != platform::FileType::regular || meta->size > kCvBuddyProfileLimit) {
    return CvBuddyProfileState::invalid;
  }
  auto text = platform::read_file_bounded(path, kCvBuddyProfileLimit);
  if (!text) {
    // Replaced by a folder, a link or a larger file since the metadata was read.
    if (!text.error().os_code()) return CvBuddyProfileState::invalid;
    return Error(with_cause("无法读取 VA-vozez web profile：", text.error()));
  }
  if (utf8_error(*text)) return CvBuddyProfileState::invalid;
  auto json = parse_json_strict(*text);
  if (!json) return CvBuddyProfileState::invalid;
  return web_profile_has_dsh_bundle(*json) ? CvBuddyProfileState::ready : CvBuddyProfileState::invalid;
}

std::string_view fresh_cv_buddy_profile() {
  return kFreshProfile;
}

Status write_fresh_cv_buddy_profile(const fs::path& path) {
  auto file = platform::File::open(path, platform::OpenOptions::for_create_new());
  if (!file) return Error(with_cause("无法重建 VA-vozez web profile：", file.error()));
  Status written = file->write_all(kFreshProfile);
  if (written) written = file->flush();
  // Closes even after a failed write, so the handle is released; a close failure is reported only
  // when write and flush succeeded.
  Status closed = file->close();
  if (!written) return Error(with_cause("无法写入 VA-vozez web profile：", written.error()));
  if (!closed) return Error(with_cause("无法写入 VA-vozez web profile：", closed.error()));
  return {};
}

Status repair_cv_buddy_web_profile() {
  CORVANE_TRY(auto package, cv_buddy_profile_package_path());
  CORVANE_TRY(auto harness, cv_buddy_harness_dir());
  CORVANE_TRY(auto state, inspect_cv_buddy_profile_package(package));
  // Missing and ready both end here as success with nothing touched, so a repair does not create a
  // profile that was absent.
  if (state != CvBuddyProfileState::invalid) return {};
  if (!package.has_parent_path()) return Error("VA-vozez web profile 路径无效");
  const fs::path web = package.parent_path();
  // Goes from the outermost folder inward and stops at the first that is not a real directory,
  // before anything is renamed.
  for (const fs::path& folder : {harness, web.parent_path(), web}) {
    CORVANE_TRY_STATUS(check_profile_folder(folder));
  }
  // Without its four hyphens the UUID leaves 32 characters, giving each repair a backup name of
  // its own.
  std::string suffix = new_uuid_v4();
  std::erase(suffix, '-');
  const fs::path backup = web / (std::string(kCvBuddyRepairBackupPrefix) + suffix);
  if (auto moved = platform::rename_file(package, backup); !moved) {
    return Error(with_cause("无法备份损坏的 VA-vozez profile：", moved.error()));
  }
  Status written = write_fresh_cv_buddy_profile(package);
  // The half-written file has to go before the backup can take its name back. Both results are
  // dropped so that the caller sees the write error that started this.
  if (!written) {
    (void)platform::remove_file(package);
    (void)platform::rename_file(backup, package);
    return written;
  }
  return {};
}

Result<CvBuddyConfigPaths> inspect_cv_buddy_web_profile() {
  auto app_data = platform::get_env("APPDATA");
  if (!app_data || utf8_error(*app_data)) return Error("APPDATA 未设置，无法定位 VA-vozez");
  const fs::path harness = harness_folder_of(platform::host_path(*app_data));
  const fs::path web = web_profile_folder_of(harness);
  auto text = platform::read_file_bounded(web / "package.json", kCvBuddyProfileLimit);
  if (!text) {
    if (is_not_found(text.error())) return Error(std::string(kCvBuddyNotReady));
    return Error(with_cause("无法读取 VA-vozez web profile：", text.error()));
  }
  if (auto bad = utf8_error(*text)) return Error("无法读取 VA-vozez web profile：" + *bad);
  auto json = parse_json_strict(*text);
  if (!json) return Error("VA-vozez profile package.json 不是有效 JSON，已停止自动配置");
  const OrderedJson* node = &*json;
  // Steps down dsh, profile, bundles by pointer into json, which must stay alive meanwhile. With
  // {"dsh":{"profile":[]}} the third round meets an array instead of an object and reports missing
  // bundles.
  for (const char* key : {"dsh", "profile", "bundles"}) {
    if (!node->is_object()) return Error("VA-vozez profile 缺少 bundles，已停止自动配置");
    const auto it = node->find(key);
    if (it == node->end()) return Error("VA-vozez profile 缺少 bundles，已停止自动配置");
    node = &*it;
  }
  if (!node->is_array()) return Error("VA-vozez profile 缺少 bundles，已停止自动配置");
  if (!is_dsh_web_app_package(*node)) return Error("VA-vozez profile 不是 web profile，已停止自动配置");
  return config_paths_in(harness);
}

Result<bool> cv_buddy_profile_ready() {
  auto paths = inspect_cv_buddy_web_profile();
  if (paths) return true;
  // Not ready is told apart by its message text alone, so the inspection has to return that text
  // unprefixed; any added wording would turn this false into an error.
  if (paths.error().message() == kCvBuddyNotReady) return false;
  return paths.error();
}

// Best effort: without a usable APPDATA it does nothing, and no outcome is reported to the caller.
void remove_stale_cv_buddy_temporaries() {
  auto harness = cv_buddy_harness_dir();
  if (!harness) return;
  const CvBuddyConfigPaths paths = config_paths_in(*harness);
  for (const fs::path* file : {&paths.settings, &paths.credentials, &paths.mcp_patch}) {
    platform::remove_stale_atomic_temps(*file);
    remove_stale_backup_temporaries(*file);
  }
}

}  // namespace corvane::client
