#include "files/private_file.h"

#include "base/utf8_check.h"
#include "platform/file_system.h"

namespace corvane {

namespace {

constexpr std::uint32_t kPrivateFolderMode = 0700;
constexpr std::uint32_t kPrivateFileMode = 0600;

}  // namespace

Status harden_private_directory(const std::filesystem::path& folder) {
  return platform::set_permissions(folder, kPrivateFolderMode).context("harden private directory");
}

Status write_private_file(const std::filesystem::path& target, std::string_view bytes) {
  if (bytes.size() > kPrivateFileLimit) {
    return Error("private file exceeds " + std::to_string(kPrivateFileLimit) + " bytes");
  }
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return Error("private file path has no parent");
  if (utf8_error(target.filename().native())) return Error("private file name is not valid UTF-8");
  CORVANE_TRY_STATUS(
      platform::create_dir_all(folder, kPrivateFolderMode).context("create private file directory"));
  CORVANE_TRY_STATUS(harden_private_directory(folder));

  platform::AtomicWriteOptions options;
  options.mode = kPrivateFileMode;
  platform::AtomicWriteStage stage{};
  auto status = platform::replace_file_atomically(target, bytes, options, &stage);
  if (status) return status;
  switch (stage) {
    case platform::AtomicWriteStage::name:
      return Error("private file path has no parent");
    case platform::AtomicWriteStage::create_temp:
      return std::move(status).context("create private temporary file");
    case platform::AtomicWriteStage::write_temp:
    case platform::AtomicWriteStage::flush_temp:
      return std::move(status).context("write private temporary file");
    case platform::AtomicWriteStage::replace:
    case platform::AtomicWriteStage::flush_folder:
      break;
  }
  return std::move(status).context("atomically replace private file");
}

}  // namespace corvane
