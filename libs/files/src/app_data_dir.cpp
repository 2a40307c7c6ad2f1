/*
 * Finds the per-user data folder from the environment and reads, writes and deletes named files in
 * it. read_app_data_file, write_app_data_file and delete_app_data_file each resolve the folder
 * again, so a changed environment takes effect on the next call, and even a read or a delete may
 * create the folder. Failures come back as errors whose text names the step or the file.
 */
#include "files/app_data_dir.h"

#include "base/utf8_check.h"
#include "files/private_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"

namespace corvane {

namespace {

// The variable's text when it names an absolute folder.
Result<std::string> read_env_dir_text(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value) return Error(std::string(name) + " not set");
  if (value->empty()) return Error(std::string(name) + " is empty");
  if (!platform::is_absolute_path_text(*value)) return Error(std::string(name) + " is not an absolute path");
  return std::move(*value);
}

std::string read_error(std::string_view name, std::string_view error) {
  return "Cannot read " + std::string(name) + ": " + std::string(error);
}

}  // namespace

Result<std::filesystem::path> read_env_dir(std::string_view name) {
  CORVANE_TRY(const std::string text, read_env_dir_text(name));
  return platform::host_path(text);
}

// APPDATA is used unless it is unset, empty, relative or a UNC path, in which case LOCALAPPDATA
// takes its place. With APPDATA=\\server\home\me and LOCALAPPDATA=C:\Users\me\AppData\Local, the
// folder lands under the second. When both fail, the error carries the reason for LOCALAPPDATA.
Result<std::filesystem::path> resolve_app_data_dir() {
  std::string root;
  auto roaming = read_env_dir_text("APPDATA");
  if (roaming && !platform::is_unc_path_text(*roaming)) {
    root = *roaming;
  } else {
    auto local = read_env_dir_text("LOCALAPPDATA");
    if (!local) return Error("No usable local Windows profile directory: " + local.error().message());
    root = *local;
  }
  const std::filesystem::path folder = platform::host_path(root) / std::string(kAppDataFolderName);
  if (platform::path_exists(folder)) return folder;
  if (auto status = platform::create_dir_all(folder); !status) {
    return Error("Cannot create config dir: " + status.error().message());
  }
  return folder;
}

// Gives a path in every case, so the reason for a failed lookup is lost here. The fallback folder
// under the temp directory is not created, so a caller must not count on its existence.
std::filesystem::path app_data_dir_or_temp() {
  if (auto folder = resolve_app_data_dir()) return *folder;
  return platform::temp_dir() / std::string(kAppDataFolderName);
}

// A missing file is a success holding an empty optional. An error means that the folder, the
// metadata, the read or the UTF-8 check failed.
Result<std::optional<std::string>> read_app_data_file(std::string_view name) {
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  const std::filesystem::path path = folder / std::string(name);
  if (auto meta = platform::file_metadata(path); !meta) {
    // Just this code counts as missing. Anything else, such as denied access, stays an error, so
    // that a caller does not take an unreadable file for one never written.
    if (meta.error().is_os(platform::os_error::kFileNotFound)) return std::optional<std::string>();
    return Error(read_error(name, meta.error().message()));
  }
  auto text = platform::read_file_bounded(path, kAppDataFileLimit);
  if (!text) return Error(read_error(name, text.error().message()));
  if (auto bad = utf8_error(*text)) return Error(read_error(name, *bad));
  return std::optional<std::string>(std::move(*text));
}

Status write_app_data_file(std::string_view name, std::string_view bytes) {
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  // The same limit bounds the reader, so a stored value is not refused for its size when read
  // back. A value of exactly the limit passes.
  if (bytes.size() > kAppDataFileLimit) {
    return Error("Cannot write " + std::string(name) + ": value exceeds " +
                 std::to_string(kAppDataFileLimit) + " bytes");
  }
  return write_private_file(folder / std::string(name), bytes).context("Cannot write " + std::string(name));
}

Status delete_app_data_file(std::string_view name) {
  CORVANE_TRY(const std::filesystem::path folder, resolve_app_data_dir());
  auto status = platform::remove_file(folder / std::string(name));
  // A file that is already gone is the wanted end state, so deleting twice succeeds.
  if (status || status.error().is_os(platform::os_error::kFileNotFound)) return {};
  return Error("Cannot delete " + std::string(name) + ": " + status.error().message());
}

}  // namespace corvane
