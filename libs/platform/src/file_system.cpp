// The part of file_system.h that both systems share: whole-file helpers and the atomic replace,
// built on each system's File and folder operations.
#include "platform/file_system.h"

#include <algorithm>
#include <string>

#include "atomic_temp_names.h"
#include "base/random.h"
#include "bounded_read.h"
#include "platform/os_error.h"

namespace corvane::platform {

bool path_exists(const Path& path) {
  return file_metadata(path).ok();
}

// Repeats read, which may give fewer bytes than asked for, until the buffer is full or read
// returns 0. A total below the buffer's size therefore means the end was reached and is not an
// error.
Result<std::size_t> File::read_full(std::span<char> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    CORVANE_TRY(const std::size_t n, read(buffer.subspan(total)));
    if (n == 0) break;
    total += n;
  }
  return total;
}

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    CORVANE_TRY(const std::size_t n, write(bytes));
    // Without progress the loop would never end, so a write of 0 bytes counts as a failure.
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return {};
}

Result<std::string> read_file_bounded(const Path& path, std::uint64_t limit) {
  // Only regular files are opened: a FIFO or device must not stall or feed the read, and a
  // symbolic link as the last component is refused (the open below re-checks both).
  CORVANE_TRY(const FileMetadata link_meta, link_metadata(path));
  if (link_meta.type != FileType::regular) return Error("not a regular file");
  OpenOptions options = OpenOptions::for_read();
  options.follow_links = false;
  auto file = File::open(path, options);
  if (!file) {
    // The path can become a link between the check above and this open; that refusal gets the same
    // message.
    if (file.error().is_os(os_error::kCantAccessFile)) return Error("not a regular file");
    return std::move(file).error();
  }
  // Asked of the open file and not of the path, so the type and size belong to what is actually
  // read.
  CORVANE_TRY(const FileMetadata meta, file->metadata());
  if (meta.type != FileType::regular) return Error("not a regular file");
  if (meta.size > limit) return detail::file_exceeds(limit);
  return detail::read_bounded(limit, meta.size, [&](std::span<char> buffer) { return file->read(buffer); });
}

// Allocates max_bytes up front and then cuts the text to what was read, so a shorter file gives a
// shorter result.
Result<std::string> read_file_prefix(const Path& path, std::size_t max_bytes) {
  CORVANE_TRY(File file, File::open(path, OpenOptions::for_read()));
  std::string text(max_bytes, '\0');
  CORVANE_TRY(const std::size_t n, file.read_full(text));
  text.resize(n);
  return text;
}

Status write_file(const Path& path, std::string_view bytes, std::uint32_t mode) {
  CORVANE_TRY(File file,
              File::open(path, OpenOptions{.write = true, .create = true, .truncate = true, .mode = mode}));
  CORVANE_TRY_STATUS(file.write_all(bytes));
  // Closed explicitly so that an error reported only on closing still reaches the caller.
  return file.close();
}

Status append_file(const Path& path, std::string_view bytes) {
  CORVANE_TRY(File file, File::open(path, OpenOptions::for_append()));
  CORVANE_TRY_STATUS(file.write_all(bytes));
  return file.close();
}

// ---- atomic replace ----

namespace detail {

Error file_exceeds(std::uint64_t limit) {
  return Error("file exceeds " + std::to_string(limit) + " bytes");
}

Result<std::string> read_bounded(std::uint64_t limit, std::uint64_t size_hint,
                                 const std::function<Result<std::size_t>(std::span<char>)>& read_some) {
  // The extra byte lets a file of unchanged size reach its end without growing the buffer: a hint
  // of 10 gives 11 bytes, 10 are filled, and the next read has room to report the end.
  std::string bytes(static_cast<std::size_t>(std::min(size_hint, limit) + 1), '\0');
  std::size_t total = 0;
  for (;;) {
    // A full buffer doubles but stops at limit + 1: with limit 100 and hint 10 the sizes are 11,
    // 22, 44, 88 and 101. Once all 101 are filled, the file is known to be too large and reading
    // stops.
    if (total == bytes.size()) {
      if (total > limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, limit + 1)));
    }
    CORVANE_TRY(const std::size_t n, read_some(std::span<char>(bytes).subspan(total)));
    if (n == 0) break;
    total += n;
  }
  if (total > limit) return file_exceeds(limit);
  bytes.resize(total);
  return bytes;
}

std::string atomic_temp_name_of(std::string_view name, std::uint32_t pid) {
  return "." + std::string(name) + "." + std::to_string(pid) + "." + new_uuid_v4() + ".partial";
}

// Works from the right end, because the target's name may contain dots itself:
// ".a.b.txt.42.{uuid}.partial" gives "a.b.txt" and 42. The returned name is a view into `entry`
// and must not outlive its characters.
std::optional<AtomicTempParts> atomic_temp_parts(std::string_view entry) {
  constexpr std::string_view kSuffix = ".partial";
  constexpr std::size_t kUuidLength = 36;
  if (!entry.starts_with('.') || !entry.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = entry.substr(1, entry.size() - 1 - kSuffix.size());  // "{name}.{pid}.{uuid}"
  // Besides the UUID there must be at least a one-character name, a dot, a one-digit process id
  // and another dot.
  if (rest.size() < kUuidLength + 4) return std::nullopt;
  const std::string_view uuid = rest.substr(rest.size() - kUuidLength);
  for (std::size_t i = 0; i < kUuidLength; ++i) {
    const char c = uuid[i];
    // The UUID's groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens here. Upper-case hex
    // digits are refused.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  rest.remove_suffix(kUuidLength);
  if (!rest.ends_with('.')) return std::nullopt;
  rest.remove_suffix(1);  // "{name}.{pid}"
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view digits = rest.substr(dot + 1);
  // At most nine digits, so the largest value is 999999999 and the sum below cannot overflow 32
  // bits.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (pid == 0) return std::nullopt;
  return AtomicTempParts{rest.substr(0, dot), pid};
}

}  // namespace detail

// Compares whole target names, so temporary files that belong to other targets in the same folder
// are left alone.
void remove_stale_atomic_temps(const Path& target) {
  if (!target.has_filename()) return;
  const std::string name = target.filename().string();
  remove_stale_atomic_temps_in(target.parent_path(),
                               [&name](std::string_view target_name) { return target_name == name; });
}

// Writes the bytes to a temporary file in the target's own folder and renames it over the target.
// The shared folder keeps the rename within one directory, and a failure before the rename leaves
// the target's content as it was. `failed_stage` is written only on failure.
Status replace_file_atomically(const Path& target, std::string_view bytes, const AtomicWriteOptions& options,
                               AtomicWriteStage* failed_stage) {
  auto fail = [&](AtomicWriteStage stage, Error error) -> Status {
    if (failed_stage != nullptr) *failed_stage = stage;
    return error;
  };
  if (!target.has_filename()) {
    return fail(AtomicWriteStage::name, Error("file name is missing"));
  }
  const Path folder = target.parent_path();
  remove_stale_atomic_temps(target);
  // The target's rules replace `mode` only when there is a target to take them from.
  const bool keep_access = options.keep_target_access && path_exists(target);
  const std::string temp_name = atomic_temp_name(target);
  // From UTF-8 explicitly: a narrow string is not taken as UTF-8 on every system.
  const Path temp = folder / Path(std::u8string(temp_name.begin(), temp_name.end()));
  // When the target's access rules are to be kept, the file starts private to its owner; the rules
  // are copied before the first byte is written, so the content is not exposed under a wider mode
  // meanwhile.
  auto file = File::open(temp, OpenOptions::for_create_new(keep_access ? 0600 : options.mode));
  if (!file) return fail(AtomicWriteStage::create_temp, std::move(file).error());
  // For failures while the temporary file exists. It is closed before it is removed, since some
  // systems refuse to delete an open file, and the original error is reported whatever the cleanup
  // returns.
  auto discard = [&](AtomicWriteStage stage, Error error) -> Status {
    (void)file->close();
    (void)remove_file(temp);
    return fail(stage, std::move(error));
  };
  if (keep_access) {
    if (auto s = copy_access_rules(target, *file); !s)
      return discard(AtomicWriteStage::create_temp, std::move(s).error());
  }
  if (auto s = file->write_all(bytes); !s) return discard(AtomicWriteStage::write_temp, std::move(s).error());
  // The content has to reach the disk before the rename does; otherwise a crash could leave the
  // target's name on incomplete data.
  if (options.flush) {
    if (auto s = file->flush(); !s) return discard(AtomicWriteStage::flush_temp, std::move(s).error());
  }
  // A failed close is reported as flush_temp even when no flush was asked for.
  if (auto s = file->close(); !s) return discard(AtomicWriteStage::flush_temp, std::move(s).error());
  if (auto s = retry_os_operation(options.replace_retry,
                                  [&] { return detail::rename_replacing(temp, target, options.flush); });
      !s) {
    return discard(AtomicWriteStage::replace, std::move(s).error());
  }
  // The rename is only durable once the folder's entry is on disk.
  if (options.flush) {
    // Uses fail and not discard: the temporary name is gone by now. The target already holds the
    // new bytes, so an error at this stage does not mean that the old content is still there.
    if (auto s = sync_directory(folder); !s)
      return fail(AtomicWriteStage::flush_folder, std::move(s).error());
  }
  return {};
}

}  // namespace corvane::platform
