#include "enrolment/identity_files.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/json.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/private_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

bool is_regular(const fs::path& path) {
  auto metadata = platform::file_metadata(path);
  return metadata && metadata->type == platform::FileType::regular;
}

// Deletes the file; a missing file counts as deleted.
Status remove_if_present(const fs::path& path) {
  Status removed = platform::remove_file(path);
  if (!removed && removed.error().is_os(2)) return {};
  return removed;
}

Result<fs::path> runtime_base() {
  if (platform::get_env("LOCALAPPDATA")) return read_env_dir("LOCALAPPDATA");
  return resolve_app_data_dir();
}

std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

OttJwtGuard::~OttJwtGuard() {
  if (path_) (void)platform::remove_file(*path_);
}

OttJwtGuard& OttJwtGuard::operator=(OttJwtGuard&& other) noexcept {
  if (this != &other) {
    if (path_) (void)platform::remove_file(*path_);
    path_ = std::exchange(other.path_, std::nullopt);
  }
  return *this;
}

fs::path protected_identity_path() {
  return app_data_dir_or_temp() / kProtectedIdentityName;
}

Result<std::string> protected_identity_path_text() {
  CORVANE_TRY(fs::path folder, resolve_app_data_dir());
  return (folder / kProtectedIdentityName).string();
}

Result<fs::path> runtime_identity_path() {
  CORVANE_TRY(fs::path base, runtime_base());
  return base / kAppDataFolderName / "runtime" / kRuntimeIdentityName;
}

Status validate_identity_json(std::string_view bytes) {
  if (bytes.empty()) return Error("enrolled identity is empty");
  if (bytes.size() > kMaxIdentityBytes) {
    return Error("enrolled identity exceeds " + std::to_string(kMaxIdentityBytes) + " bytes");
  }
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return Error("enrolled identity is not valid JSON");
  if (!parsed->is_object()) return Error("enrolled identity JSON must be an object");
  return {};
}

Result<std::string> read_enrolled_identity(const fs::path& path) {
  auto file = platform::File::open(path, platform::OpenOptions::for_read());
  if (!file) return Error("open enrolled identity: " + file.error().message());
  auto metadata = file->metadata();
  if (!metadata) return Error("inspect enrolled identity: " + metadata.error().message());
  if (metadata->type != platform::FileType::regular) return Error("enrolled identity is not a regular file");
  if (metadata->size == 0) return Error("enrolled identity is empty");
  if (metadata->size > kMaxIdentityBytes) {
    return Error("enrolled identity exceeds " + std::to_string(kMaxIdentityBytes) + " bytes");
  }
  std::string bytes;
  std::array<char, 65536> buffer{};
  while (bytes.size() <= kMaxIdentityBytes) {
    auto n = file->read(buffer);
    if (!n) return Error("read enrolled identity: " + n.error().message());
    if (*n == 0) break;
    bytes.append(buffer.data(), std::min<std::size_t>(*n, kMaxIdentityBytes + 1 - bytes.size()));
  }
  CORVANE_TRY_STATUS(validate_identity_json(bytes));
  return bytes;
}

Result<OttJwtGuard> write_ott_jwt(const fs::path& path, std::string_view token) {
  bool stale = false;
  auto existing = platform::link_metadata(path);
  if (existing) {
    if (existing->type != platform::FileType::regular)
      return Error("refusing to replace non-regular ott jwt path");
    stale = true;
  } else if (!existing.error().is_os(2)) {
    return Error("inspect stale ott jwt: " + existing.error().message());
  }
  if (!path.has_parent_path()) return Error("OTT JWT path has no parent");
  if (auto hardened = harden_private_directory(path.parent_path()); !hardened) {
    return Error("harden ott jwt parent: " + hardened.error().message());
  }
  if (stale) {
    if (auto removed = remove_if_present(path); !removed)
      return Error("remove stale ott jwt: " + removed.error().message());
  }
  auto file = platform::File::open(path, platform::OpenOptions::for_create_new(0600));
  if (!file) {
    (void)platform::remove_file(path);
    return Error("create ott jwt: " + file.error().message());
  }
  Status written = file->write_all(token);
  if (written) written = file->flush();
  if (!written) {
    (void)file->close();
    (void)platform::remove_file(path);
    return Error("write ott jwt: " + written.error().message());
  }
  (void)file->close();
  return OttJwtGuard(path);
}

platform::ProcessOptions build_enroll_command(const fs::path& program, const fs::path& token_path,
                                              const fs::path& identity_path) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = {"enroll", "--jwt", token_path.string(), "--identity", identity_path.string()};
  options.stdin_mode = platform::StdioMode::null;
  return options;
}

Result<LocalIdentityState> inspect_local_identity() {
  CORVANE_TRY(fs::path folder, resolve_app_data_dir());
  const fs::path protected_file = folder / kProtectedIdentityName;
  if (is_regular(protected_file)) {
    auto blob = read_private_file(protected_file, kMaxProtectedIdentityBytes);
    if (!blob) return Error("read identity: " + blob.error().message());
    CORVANE_TRY(std::string plain, dpapi_unprotect(*blob));
    CORVANE_TRY_STATUS(validate_identity_json(plain));
    return LocalIdentityState(IdentityProtected{});
  }
  CORVANE_TRY(fs::path again, resolve_app_data_dir());
  const fs::path legacy = again / kPlaintextIdentityName;
  if (!is_regular(legacy)) return LocalIdentityState(IdentityAbsent{});
  auto plain = read_enrolled_identity(legacy);
  if (!plain) return Error("validate legacy identity: " + plain.error().message());
  CORVANE_TRY(std::string blob, dpapi_protect(*plain));
  return LocalIdentityState(IdentityLegacyPlaintext{std::move(blob)});
}

Status migrate_plaintext_identity(const std::optional<std::string>& protected_bytes) {
  if (!protected_bytes) return {};
  CORVANE_TRY(fs::path folder, resolve_app_data_dir());
  if (auto written = write_private_file(folder / kProtectedIdentityName, *protected_bytes); !written) {
    return Error("write protected identity: " + written.error().message());
  }
  CORVANE_TRY(fs::path again, resolve_app_data_dir());
  for (std::string_view name : {kPlaintextIdentityName, kOttJwtName}) {
    if (auto removed = remove_if_present(again / name); !removed) {
      return Error("remove plaintext identity after DPAPI migration: " + removed.error().message());
    }
  }
  return {};
}

Result<fs::path> load_protected_identity() {
  CORVANE_TRY(fs::path folder, resolve_app_data_dir());
  auto blob = read_private_file(folder / kProtectedIdentityName, kMaxProtectedIdentityBytes);
  if (!blob) return Error("read identity: " + blob.error().message());
  CORVANE_TRY(std::string plain, dpapi_unprotect(*blob));
  CORVANE_TRY_STATUS(validate_identity_json(plain));
  CORVANE_TRY(fs::path runtime, runtime_identity_path());
  if (runtime.has_parent_path()) {
    if (auto created = platform::create_dir_all(runtime.parent_path(), 0700); !created) {
      return Error("create runtime identity dir: " + created.error().message());
    }
    if (auto hardened = harden_private_directory(runtime.parent_path()); !hardened) {
      return Error("harden runtime identity dir: " + hardened.error().message());
    }
  }
  if (auto written = write_private_file(runtime, plain); !written) {
    return Error("write runtime identity: " + written.error().message());
  }
  return runtime;
}

Status delete_identity_artifacts() {
  CORVANE_TRY(fs::path folder, resolve_app_data_dir());
  std::vector<fs::path> paths = {folder / kProtectedIdentityName, folder / kOttJwtName};
  CORVANE_TRY(fs::path again, resolve_app_data_dir());
  paths.push_back(again / kPlaintextIdentityName);
  paths.push_back(again / kOttJwtName);
  CORVANE_TRY(fs::path runtime, runtime_identity_path());
  paths.push_back(runtime);
  Status first;
  for (const auto& path : sorted_unique(std::move(paths))) {
    Status removed = remove_if_present(path);
    if (removed) continue;
    log_warn(kTarget, "failed to delete local identity artifact",
             {text_field("path", path.string()), text_field("error", removed.error().message())});
    if (first) first = removed;
  }
  return first;
}

bool identity_artifacts_present() {
  const fs::path protected_file = protected_identity_path();
  const fs::path folder = app_data_dir_or_temp();
  auto runtime = runtime_identity_path();
  std::vector<fs::path> paths = {protected_file, protected_file.parent_path() / kOttJwtName,
                                 folder / kPlaintextIdentityName, folder / kOttJwtName,
                                 runtime ? *runtime : folder / "runtime" / kRuntimeIdentityName};
  for (const auto& path : sorted_unique(std::move(paths))) {
    if (platform::file_metadata(path)) return true;
  }
  return false;
}

boost::asio::awaitable<Result<LocalIdentityState>> read_local_ziti_identity_timed(const TimedReadKind& kind) {
  return timed_read<LocalIdentityState>(kind, inspect_local_identity);
}

boost::asio::awaitable<Result<LocalIdentityState>> read_local_ziti_identity_timed() {
  return read_local_ziti_identity_timed(timed_reads::kLocalZitiIdentity);
}

}  // namespace corvane::client
