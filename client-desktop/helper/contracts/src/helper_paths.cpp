/*
 * Locates the helper's data folder and the files in it, and writes those files so that a reader
 * does not see half of one. The path functions create missing folders as a side effect and ignore
 * failures, which then show up in the write. The check of the data folder is separate: callers run
 * it to learn whether the folder may be used at all.
 */
#include "helper_contracts/helper_paths.h"

#include <string>

#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/user_accounts.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

// Waits before the retries of the final move of a helper file.
const platform::RetrySchedule& helper_replace_retry() {
  // Only a sharing or lock violation is retried, after 25, 50 and 100 ms; other errors are
  // reported at once.
  static const platform::RetrySchedule schedule{
      {std::chrono::milliseconds(25), std::chrono::milliseconds(50), std::chrono::milliseconds(100)},
      {platform::os_error::kSharingViolation, platform::os_error::kLockViolation}};
  return schedule;
}

void create_folder_quietly(const fs::path& folder) {
  if (!platform::path_exists(folder)) (void)platform::create_dir_all(folder, kHelperFolderMode);
}

}  // namespace

fs::path helper_data_dir() {
  return platform::host_path(kHelperDataDirText);
}

// Success means that the folder passed the checks or could not be created or read back after
// creation; an existing folder that fails a check gives an error.
Status ensure_helper_data_dir() {
  const fs::path folder = helper_data_dir();
  auto refuse = [&](std::string_view reason) {
    return Error("refusing to use helper folder " + folder.string() + ": " + std::string(reason));
  };
  auto metadata = platform::link_metadata(folder);
  if (!metadata) {
    // Only a missing folder leads to creation. Any other failure, such as denied access, leaves
    // its state unknown and is refused.
    if (!metadata.error().is_os(platform::os_error::kFileNotFound) &&
        !metadata.error().is_os(platform::os_error::kPathNotFound)) {
      return refuse(metadata.error().message());
    }
    // A folder that cannot be created is no danger: the writes into it report their failures.
    if (!platform::create_dir_all(folder, kHelperFolderMode)) return {};
    // Read again, so that a folder just created passes through the same type, owner and mode
    // checks as an old one.
    metadata = platform::link_metadata(folder);
    if (!metadata) return {};
  }
  // The metadata is that of the entry itself, so a link to a folder is refused here too.
  if (metadata->type != platform::FileType::directory) return refuse("not a folder");
  auto owner = platform::path_owner_id(folder);
  if (!owner) return refuse(owner.error().message());
  if (*owner != platform::current_user_id()) return refuse("owned by another account");
  // Readable by everyone, writable by the helper's account only.
  if ((metadata->mode & 0777) != kHelperFolderMode) {
    if (auto mode = platform::set_permissions(folder, kHelperFolderMode); !mode)
      return refuse(mode.error().message());
  }
  return {};
}

fs::path managed_bin_dir() {
  const fs::path bin = helper_data_dir() / "bin";
  // The data folder comes first, so that creating "bin" does not have to make its parent.
  create_folder_quietly(helper_data_dir());
  create_folder_quietly(bin);
  return bin;
}

fs::path managed_tunnel_program_path() {
  return managed_bin_dir() / std::string(kManagedTunnelProgramName);
}

fs::path pid_marker_path() {
  create_folder_quietly(helper_data_dir());
  return helper_data_dir() / std::string(kPidMarkerName);
}

fs::path status_file_path() {
  create_folder_quietly(helper_data_dir());
  return helper_data_dir() / std::string(kStatusFileName);
}

Status write_helper_file_atomically(const fs::path& target, std::string_view bytes, std::uint32_t mode) {
  // A bare name such as "relative-name" is refused, since there would be no folder to create.
  if (!target.has_parent_path() || target.parent_path().empty()) return Error("status path has no parent");
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
    return Error("invalid status file name");
  CORVANE_TRY_STATUS(platform::create_dir_all(target.parent_path(), kHelperFolderMode));
  platform::AtomicWriteOptions options;
  options.mode = mode;
  options.replace_retry = helper_replace_retry();
  CORVANE_TRY_STATUS(platform::replace_file_atomically(target, bytes, options));
  // The created file's bits are narrowed by the umask; set them exactly.
  return platform::set_permissions(target, mode);
}

}  // namespace corvane::helper
