/*
 * Keeps private copies of the tunnel identity in a folder that belongs to the helper's own
 * account. write_tunnel_identity_copy checks or creates that folder, writes the bytes to a freshly
 * named file and returns its path, which remove_tunnel_identity_copy later takes.
 * remove_tunnel_identity_copies sweeps up the files that fit the copy naming pattern, whichever
 * run wrote them.
 */
#include "supervisor/tunnel_identity_copy.h"

#include <string>

#include "base/random.h"
#include "helper_contracts/helper_paths.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/user_accounts.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kCopyFolderMode = 0700;
constexpr std::uint32_t kCopyMode = 0600;
constexpr std::string_view kCopyPrefix = "identity-";
constexpr std::string_view kCopySuffix = ".json";

bool missing(const Error& error) {
  return error.is_os(platform::os_error::kFileNotFound) || error.is_os(platform::os_error::kPathNotFound);
}

// The copies' folder, made when missing; only a real folder of the helper's own account is used.
Status ensure_copy_folder(const fs::path& folder) {
  auto refuse = [&folder](std::string_view reason) {
    return Error("refusing to use tunnel identity folder " + folder.string() + ": " + std::string(reason));
  };
  auto metadata = platform::link_metadata(folder);
  if (!metadata) {
    if (!missing(metadata.error())) return refuse(metadata.error().message());
    (void)platform::create_dir_all(folder.parent_path(), kHelperFolderMode);
    // An existing folder is accepted because another creator may have come first; it is then read
    // again and judged by the checks below like any other.
    if (auto made = platform::create_dir(folder, kCopyFolderMode);
        !made && !made.error().is_os(platform::os_error::kAlreadyExists))
      return refuse(made.error().message());
    metadata = platform::link_metadata(folder);
    if (!metadata) return refuse(metadata.error().message());
  }
  if (metadata->type == platform::FileType::symlink) return refuse("a link");
  if (metadata->type != platform::FileType::directory) return refuse("not a folder");
  if (metadata->owner_id != platform::current_user_id()) return refuse("owned by another account");
  // The mask leaves only the permission bits: 0755 differs from 0700 and is narrowed.
  if ((metadata->mode & 0777) != kCopyFolderMode) {
    if (auto narrowed = platform::set_permissions(folder, kCopyFolderMode); !narrowed)
      return refuse(narrowed.error().message());
  }
  return {};
}

bool is_copy_name(std::string_view name) {
  // The strict size test asks for something between prefix and suffix: "identity-.json" has
  // exactly 9 + 5 = 14 characters and is refused.
  return name.size() > kCopyPrefix.size() + kCopySuffix.size() && name.starts_with(kCopyPrefix) &&
         name.ends_with(kCopySuffix);
}

}  // namespace

fs::path tunnel_identity_dir() {
  return helper_data_dir() / std::string(kTunnelIdentityFolderName);
}

Result<platform::EntryContents> read_identity_without_links(const fs::path& path) {
  if (!path.has_filename()) return platform::make_os_error(platform::os_error::kInvalidParameter);
  CORVANE_TRY(platform::FolderHandle folder, platform::FolderHandle::open_no_follow(path.parent_path()));
  return folder.read_regular_file(path.filename().string(), kIdentityFileLimit);
}

Result<fs::path> write_tunnel_identity_copy(std::string_view bytes) {
  const fs::path folder = tunnel_identity_dir();
  CORVANE_TRY_STATUS(ensure_copy_folder(folder));
  const fs::path copy = folder / (std::string(kCopyPrefix) + new_uuid_v4() + std::string(kCopySuffix));
  platform::OpenOptions options;
  options.write = true;
  // An existing file makes the open fail, so the removal on error below can only hit a file that
  // this call created.
  options.create_new = true;
  options.follow_links = false;
  options.mode = kCopyMode;
  CORVANE_TRY(platform::File file, platform::File::open(copy, options));
  // Each step runs only if the ones before it succeeded, so written keeps the first error.
  Status written = file.write_all(bytes);
  if (written) written = file.flush();
  if (written) written = file.close();
  // The mode asked for at creation is narrowed by the umask only; set it exactly.
  if (written) written = platform::set_permissions(copy, kCopyMode);
  if (!written) {
    (void)platform::remove_file(copy);
    return std::move(written).error();
  }
  return copy;
}

Status remove_tunnel_identity_copy(const fs::path& copy) {
  Status removed = platform::remove_file(copy);
  // A copy that is already gone counts as removed, so a repeated call succeeds too.
  if (!removed && missing(removed.error())) return {};
  return removed;
}

Status remove_tunnel_identity_copies() {
  const fs::path folder = tunnel_identity_dir();
  auto opened = platform::FolderHandle::open_no_follow(folder);
  if (!opened) {
    if (missing(opened.error())) return {};
    return opened.error().context("open " + folder.string());
  }
  CORVANE_TRY(auto entries, platform::list_directory(folder));
  for (const auto& entry : entries) {
    if (!is_copy_name(entry.name)) continue;
    // Removal goes through the folder handle opened earlier and takes only the entry's name, not a
    // full path. An entry that vanished since the listing is skipped; another error ends the sweep
    // with the later copies still in place.
    Status removed = opened->remove_regular_file(entry.name);
    if (!removed && !missing(removed.error()))
      return removed.error().context("remove " + (folder / entry.name).string());
  }
  return {};
}

}  // namespace corvane::helper
