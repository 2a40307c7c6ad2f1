/*
 * Writes and reads bounded files meant for their owner alone, and adds context to DPAPI errors.
 * write_private_file checks its arguments, restricts the folder, and then replaces the target
 * through a temporary file. read_private_file checks the type and size of the file and bounds the
 * read itself as well.
 */
#include "files/private_file.h"

#include <algorithm>
#include <span>

#include "platform/dpapi.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace corvane {

namespace {

constexpr std::uint32_t kPrivateFolderMode = 0700;
constexpr std::uint32_t kPrivateFileMode = 0600;

}  // namespace

// Mode 0700 leaves access to the owner alone. It replaces whatever mode the folder had, so do not
// use it on a folder shared with others.
Status harden_private_directory(const std::filesystem::path& folder) {
  return platform::set_permissions(folder, kPrivateFolderMode).context("harden private directory");
}

Status write_private_file(const std::filesystem::path& target, std::string_view bytes) {
  // This and the next two checks come before the first change on disk, so a refused call leaves no
  // folder behind.
  if (bytes.size() > kPrivateFileLimit) {
    return Error("private file exceeds " + std::to_string(kPrivateFileLimit) + " bytes");
  }
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return Error("private file path has no parent");
  if (!platform::path_to_utf8(target.filename())) return Error("private file name is not valid UTF-8");
  CORVANE_TRY_STATUS(
      platform::create_dir_all(folder, kPrivateFolderMode).context("create private file directory"));
  // Needed even though a mode was passed at creation: a folder that was there before may have
  // wider permissions.
  CORVANE_TRY_STATUS(harden_private_directory(folder));

  platform::AtomicWriteOptions options;
  options.mode = kPrivateFileMode;
  // Tells after a failure which step of the replacement was reached. It is used just to word the
  // error.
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
    // Both stages share the message below the switch.
    case platform::AtomicWriteStage::replace:
    case platform::AtomicWriteStage::flush_folder:
      break;
  }
  return std::move(status).context("atomically replace private file");
}

Result<std::string> dpapi_protect(std::string_view plaintext) {
  return platform::dpapi_protect(plaintext).context("DPAPI protect failed");
}

Result<std::string> dpapi_unprotect(std::string_view blob) {
  return platform::dpapi_unprotect(blob).context("DPAPI unprotect failed");
}

// Returns the whole file or an error, not a shortened text. A size of exactly `limit` is accepted,
// and a file found to have size zero is an error.
Result<std::string> read_private_file(const std::filesystem::path& path, std::uint64_t limit) {
  const auto not_regular = [] { return Error("private path is not a regular file"); };
  const auto too_large = [limit] {
    return Error("private file exceeds " + std::to_string(limit) + " bytes");
  };
  CORVANE_TRY(const platform::FileMetadata inspected,
              platform::file_metadata(path).context("inspect private file path"));
  // Tested before the open, because opening something like a pipe or a device can block or have
  // effects of its own.
  if (inspected.type != platform::FileType::regular) return not_regular();
  CORVANE_TRY(platform::File file,
              platform::File::open(path, platform::OpenOptions::for_read()).context("open private file"));
  // The path may name another file by now, so type and size are taken again from the open file,
  // and the rest relies on these values.
  CORVANE_TRY(const platform::FileMetadata opened, file.metadata().context("inspect private file"));
  if (opened.type != platform::FileType::regular) return not_regular();
  if (opened.size == 0) return Error("private file is empty");
  if (opened.size > limit) return too_large();

  // One byte beyond the limit tells a file that grew since it was inspected.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened.size));
  char buffer[65536];
  while (bytes.size() <= limit) {
    // With a limit of 100 and a file of 100 bytes, it asks for 101, gets 100, asks for 1 more and
    // gets 0, which ends the loop. Had the file grown to 150, the first read could bring 101 bytes
    // and the test after the loop would refuse it.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit + 1 - bytes.size()));
    CORVANE_TRY(const std::size_t n, file.read(std::span<char>(buffer, want)).context("read private file"));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  if (bytes.size() > limit) return too_large();
  return bytes;
}

}  // namespace corvane
