/*
 * Reads, replaces, backs up and restores the configuration files of other tools without leaving
 * half-written ones. Reads pass through one guarded path that checks kind, size and UTF-8, and
 * keep "absent" apart from "unreadable", so that a broken file is reported and not taken for an
 * empty one. Writes go through one atomic replacement whose failing stage selects the error text.
 * Backups get a name made of a prefix, seconds and random hex digits, and a restore accepts just
 * such names from the target's own folder. A restore first reads the backup, then saves the
 * current file, then replaces it.
 */
#include "ai_tools/managed_files.h"

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/retry.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
using platform::File;
using platform::FileType;
using platform::OpenOptions;

constexpr std::string_view kInvalidUtf8Detail = "stream did not contain valid UTF-8";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kCopyChunk = 8192;

// Error texts of one guarded read. Those marked with a detail are format patterns that fill
// completes later; the complete ones are returned as they stand and must hold no placeholder.
struct GuardTexts {
  std::string metadata;      // "{detail}" in place
  std::string size_or_kind;  // complete
  std::string read;          // "{detail}" in place
  std::string parse;         // complete
};

// Two rounds of formatting: "{{}}" comes out of the first as "{}", the slot fill uses for the
// system's text. A single pair there would take a second argument that is not passed.
GuardTexts managed_texts(std::string_view label) {
  return GuardTexts{"无法读取配置属性：{}",
                    fmt::format("{} 配置不是普通文件或超过 2 MiB，已停止自动修改", label),
                    fmt::format("无法读取 {} 配置：{{}}", label),
                    fmt::format("{} 配置不是有效 JSON；Corvane Zuro 未修改文件", label)};
}

GuardTexts opencode_texts() {
  return GuardTexts{"无法读取配置属性：{}", "OpenCode 配置不是普通文件或超过 2 MiB，已停止自动修改",
                    "无法读取 OpenCode 配置：{}",
                    "OpenCode 配置包含 JSONC 注释或无效 JSON；请移除注释后重试，Corvane Zuro 未修改文件"};
}

// The pattern is built at run time, hence fmt::runtime. Braces inside detail do no harm, because
// an argument is not parsed as a pattern.
std::string fill(const std::string& pattern, std::string_view detail) {
  return fmt::format(fmt::runtime(pattern), detail);
}

// A missing file and a missing folder on the way to it both count as absent, so a tool that has
// not created its folder yet is no error.
bool is_not_found(const Error& error) {
  return error.is_os(platform::os_error::kFileNotFound) || error.is_os(platform::os_error::kPathNotFound);
}

Error backup_refused(std::string_view label) {
  return Error(fmt::format("只能恢复 Corvane Zuro 在当前 {} 配置目录创建的备份", label));
}

// Whether a read follows a link at the file's own name: the user's configuration files may be
// links; a backup to restore may not.
enum class Links { follow, refuse };

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t limit, Links links);

// The checks of a guarded read up to the file's text; nothing for an absent file.
Result<std::optional<std::string>> guarded_text(const fs::path& path, const GuardTexts& texts,
                                                Links links = Links::follow) {
  // For Links::refuse the entry itself is examined, so a link shows up as something other than a
  // regular file and fails the kind check below.
  auto metadata = links == Links::follow ? platform::file_metadata(path) : platform::link_metadata(path);
  if (!metadata) {
    if (is_not_found(metadata.error())) return std::optional<std::string>();
    return Error(fill(texts.metadata, metadata.error().message()));
  }
  // The limit is inclusive: a file of exactly kManagedFileLimit bytes passes, one byte more is
  // refused before anything is read.
  if (metadata->type != FileType::regular || metadata->size > kManagedFileLimit)
    return Error(texts.size_or_kind);
  auto bytes = read_regular_file(path, kManagedFileLimit, links);
  if (!bytes) {
    // Without a system error the file changed kind or grew past the limit while it was read.
    if (!bytes.error().os_code()) return Error(texts.size_or_kind);
    return Error(fill(texts.read, bytes.error().message()));
  }
  // Checked on the whole text, since the JSON and YAML callers both go on to treat it as UTF-8.
  if (!is_valid_utf8(*bytes)) return Error(fill(texts.read, kInvalidUtf8Detail));
  return std::optional<std::string>(std::move(*bytes));
}

// Nothing for an absent file, an Error for one that can't be parsed. Callers put a default
// document in place of the first alone; doing so for the second would let a later write wipe the
// user's settings.
Result<std::optional<Json>> guarded_read(const fs::path& path, const GuardTexts& texts,
                                         Links links = Links::follow) {
  CORVANE_TRY(std::optional<std::string> bytes, guarded_text(path, texts, links));
  if (!bytes) return std::optional<Json>();
  // The mark is valid UTF-8 and so gets past guarded_text. It is refused here explicitly, so the
  // outcome does not depend on whether the parser skips it.
  if (std::string_view(*bytes).starts_with(kByteOrderMark)) return Error(texts.parse);
  auto parsed = parse_json_bounded(*bytes);
  if (!parsed) return Error(texts.parse);
  return std::optional<Json>(std::move(*parsed));
}

// "{system text} (0x8007XXXX)": the HRESULT of a Windows error.
std::string replace_error_text(const Error& error) {
  if (!error.os_code()) return error.message();
  const int code = *error.os_code();
  // Positive codes are wrapped, so 5 becomes 0x80070005 and 32 becomes 0x80070020. Zero or a
  // negative code is taken as an HRESULT already and keeps its bits.
  const std::uint32_t hresult = code <= 0 ? static_cast<std::uint32_t>(code)
                                          : (0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
  std::string text = platform::os_error_text(code);
  if (text.empty()) return fmt::format("0x{:08X}", hresult);
  return fmt::format("{} (0x{:08X})", text, hresult);
}

// Waits 25, 50 and 100 ms, 175 ms in all, and just for sharing and lock violations, which pass
// once another program closes the file. Other errors are reported without waiting.
platform::RetrySchedule replace_retries() {
  using std::chrono::milliseconds;
  return platform::RetrySchedule{{milliseconds(25), milliseconds(50), milliseconds(100)},
                                 {platform::os_error::kSharingViolation, platform::os_error::kLockViolation}};
}

// A UUID's 36 characters less its 4 dashes leave the 32 that is_managed_backup_name demands; a
// dash kept here would make new backups impossible to restore.
std::string uuid_hex() {
  std::string uuid = new_uuid_v4();
  std::erase(uuid, '-');
  return uuid;
}

Status write_atomically(const fs::path& target, std::string_view bytes, std::string_view label) {
  const fs::path folder = target.parent_path();
  // A bare file name such as "a.json" has no parent and is refused, as there would be no stated
  // folder to create or to place the temporary file in.
  if (folder.empty() || !target.has_filename()) return Error(fmt::format("{} 配置目录无效", label));
  if (auto created = platform::create_dir_all(folder); !created) {
    return Error(fmt::format("无法创建 {} 配置目录：{}", label, created.error().message()));
  }
  platform::AtomicWriteOptions options;
  // These files hold the local model capability and the user's own keys: a rewrite keeps the
  // original's access rules and a new file is private.
  options.mode = 0600;
  options.keep_target_access = true;
  options.replace_retry = replace_retries();
  // Filled in by the replacement with the step it reached; the switch below relies on it to tell a
  // failed temporary file, where the target is untouched, from a failed folder flush, where the
  // new content is already in place.
  platform::AtomicWriteStage stage = platform::AtomicWriteStage::name;
  Status written = platform::replace_file_atomically(target, bytes, options, &stage);
  if (written) return written;
  switch (stage) {
    case platform::AtomicWriteStage::name:
      return Error(fmt::format("{} 配置目录无效", label));
    case platform::AtomicWriteStage::create_temp:
      return Error(fmt::format("无法创建临时配置：{}", written.error().message()));
    case platform::AtomicWriteStage::write_temp:
    case platform::AtomicWriteStage::flush_temp:
      return Error(fmt::format("无法写入临时配置：{}", written.error().message()));
    case platform::AtomicWriteStage::replace:
      return Error(fmt::format("无法原子替换 {} 配置：{}", label, replace_error_text(written.error())));
    case platform::AtomicWriteStage::flush_folder:
      // The new file is in place; only the folder's entry flush failed.
      return Status{};
  }
  return written;
}

// Equality that keeps integers and floats apart: 1 and 1.0 differ, though plain == calls them
// equal. Object members are matched by key, so their order is ignored; array order counts.
bool strict_equal(const Json& a, const Json& b) {
  // Numbers come before the type comparison because the JSON library has separate types for signed
  // and unsigned integers, and a 1 of either type must be equal.
  if (a.is_number() || b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    // Reached with an integer on at least one side; the other may still be a string or null, which
    // is not a float either.
    if (!a.is_number() || !b.is_number()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes plus each key of a found in b means the key sets are the same, so no second pass
    // over b is needed.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strict_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!strict_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The components of a folder path's text for same_folder_text.
std::vector<std::string> folder_components(std::string_view text) {
  std::vector<std::string> parts;
  // A leading separator or a drive such as "C:" makes the path absolute. This is read from the
  // text and not from the platform's path rules, so both separator styles work on any system.
  const bool relative =
      !(text.starts_with("/") || text.starts_with("\\") || (text.size() >= 2 && text[1] == ':'));
  std::string current;
  // Ends a component. Empty ones vanish, so doubled and trailing separators don't matter, and "."
  // is dropped except at the start of a relative path. ".." is kept as text and not resolved.
  auto flush = [&] {
    if (current.empty()) return;
    if (current == "." && !(relative && parts.empty())) {
      current.clear();
      return;
    }
    parts.push_back(std::move(current));
    current.clear();
  };
  for (char c : text) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  // A drive letter compares without regard to case.
  if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':') {
    char& letter = parts.front()[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  }
  // Marks absolute paths, or "/a" and "a" would compare equal. It is inserted after the drive
  // step, which expects the drive in front: "c:\x\.\y\" ends as "/", "C:", "x", "y".
  if (!relative) parts.insert(parts.begin(), std::string(1, '/'));
  return parts;
}

}  // namespace

namespace {

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t limit, Links links) {
  // Only regular files are opened: opening a FIFO would wait for a writer.
  CORVANE_TRY(platform::FileMetadata before,
              links == Links::follow ? platform::file_metadata(path) : platform::link_metadata(path));
  // The refusals made in this function carry no system error code, and guarded_text depends on
  // that to tell them from a failed open or read.
  if (before.type != FileType::regular) return Error("not a regular file");
  OpenOptions open = OpenOptions::for_read();
  open.follow_links = links == Links::follow;
  CORVANE_TRY(File file, File::open(path, open));
  // Asked again of the opened file, because the path may have come to name something else since
  // the first look.
  CORVANE_TRY(platform::FileMetadata metadata, file.metadata());
  if (metadata.type != FileType::regular) return Error("not a regular file");
  const std::string too_large = fmt::format("file exceeds {} bytes", limit);
  if (metadata.size > limit) return Error(too_large);
  // One byte past the limit notices a file that grew after the size check.
  std::string text(static_cast<std::size_t>(limit + 1), '\0');
  CORVANE_TRY(std::size_t total, file.read_full(text));
  // With a limit of 10 the buffer holds 11 bytes: reading 10 is fine, reading 11 proves the file
  // is too long without reading the rest.
  if (total > limit) return Error(too_large);
  // Cuts off the zero bytes the buffer was created with; left in, they would become part of the
  // text.
  text.resize(total);
  return text;
}

}  // namespace

Result<std::string> read_file_following_links(const fs::path& path, std::uint64_t limit) {
  return read_regular_file(path, limit, Links::follow);
}

namespace {

// A file of nothing but white space is reported like an absent one. Otherwise the text is returned
// untrimmed, and the byte order mark test of the JSON path is not made.
Result<std::optional<std::string>> yaml_text(const fs::path& path, std::string_view label, Links links) {
  GuardTexts texts = managed_texts(label);
  texts.metadata = fmt::format("无法读取 {} 配置属性：{{}}", label);
  CORVANE_TRY(std::optional<std::string> text, guarded_text(path, texts, links));
  if (text && trim_unicode_whitespace(*text).empty()) text.reset();
  return text;
}

}  // namespace

Result<std::optional<std::string>> read_managed_yaml_text(const fs::path& path, std::string_view label) {
  return yaml_text(path, label, Links::follow);
}

Result<std::optional<std::string>> read_managed_yaml_backup_text(const fs::path& backup,
                                                                 std::string_view label) {
  return yaml_text(backup, label, Links::refuse);
}

Result<Json> read_opencode_config(const fs::path& path) {
  CORVANE_TRY(auto read, guarded_read(path, opencode_texts()));
  if (!read) return Json::object();
  return std::move(*read);
}

Result<Json> read_managed_json(const fs::path& path, std::string_view label) {
  CORVANE_TRY(auto read, guarded_read(path, managed_texts(label)));
  // The label decides more than wording: WorkBuddy's document is an array at the top, the others
  // an object. A label spelled differently from kWorkBuddyLabel would start a new file with the
  // wrong shape.
  if (!read) return label == kWorkBuddyLabel ? Json::array() : Json::object();
  return std::move(*read);
}

// A clock before the epoch gives "0", since a minus sign would stand where the name check expects
// a digit and the backup could not be restored.
std::string backup_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// Gives names like "a.json.backup-1234-" followed by 32 hex digits. The backup sits beside its
// file, which accept_backup_source requires; the random part separates two backups of the same
// second.
fs::path new_backup_path(const fs::path& file, std::string_view prefix) {
  return file.parent_path() / fmt::format("{}{}-{}", prefix, backup_timestamp(), uuid_hex());
}

// The inverse of new_backup_path: prefix, at least one digit, a dash, then exactly 32 lower-case
// hex digits. A further dash or a suffix such as ".tmp" fails, so temporary files are not taken
// for backups.
bool is_managed_backup_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const std::string_view random = name.substr(dash + 1);
  if (random.size() != 32) return false;
  for (char c : random) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status copy_to_new_backup(const fs::path& source, const fs::path& copy, std::string_view label) {
  auto input = File::open(source, OpenOptions::for_read());
  if (!input) return Error(fmt::format("无法读取 {} 待备份配置：{}", label, input.error().message()));
  // The bytes go to a temporary sibling first and take the backup's name only when they are all
  // on disk: a rollback accepts any file of that name as a whole backup, so a writer killed
  // mid-copy must not leave a part of one under it. The temporary name is the common one of
  // atomic writes, whose dead writers' leftovers remove_stale_backup_temporaries removes.
  const fs::path staging = copy.parent_path() / platform::atomic_temp_name(copy);
  // Created private, then given the source's access rules before a byte is copied.
  auto output = File::open(staging, OpenOptions::for_create_new(0600));
  if (!output) return Error(fmt::format("无法创建 {} 配置备份：{}", label, output.error().message()));
  // Wrapped in a lambda so that a failure in any step returns here and not from the whole
  // function, and one place closes and removes the temporary file.
  auto copied = [&]() -> Status {
    CORVANE_TRY_STATUS(platform::copy_access_rules(source, *output));
    std::array<char, kCopyChunk> buffer{};
    while (true) {
      CORVANE_TRY(std::size_t got, input->read(buffer));
      if (got == 0) break;
      CORVANE_TRY_STATUS(output->write_all(std::string_view(buffer.data(), got)));
    }
    // Flush and close come before the backup's name exists, and their errors count as a failed
    // copy.
    CORVANE_TRY_STATUS(output->flush());
    return output->close();
  }();
  if (!copied) {
    (void)output->close();
    (void)platform::remove_file(staging);
    return Error(fmt::format("无法写入 {} 配置备份：{}", label, copied.error().message()));
  }
  // A second name for the whole copy, which never replaces an existing file; then the temporary
  // name goes.
  Status named = platform::create_hard_link(staging, copy);
  (void)platform::remove_file(staging);
  // The temporary name is gone by now in either case. If the link failed, for instance because the
  // name was taken, no copy remains and the caller must not go on to change the source.
  if (!named) return Error(fmt::format("无法创建 {} 配置备份：{}", label, named.error().message()));
  (void)platform::sync_directory(copy.parent_path());
  return Status{};
}

// For "a.json" this covers temporaries of "a.json.backup-..." and "a.json.before-rollback-...";
// one made while writing "a.json" itself does not match.
void remove_stale_backup_temporaries(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string backups = name + ".backup-";
  const std::string before_rollback = name + ".before-rollback-";
  platform::remove_stale_atomic_temps_in(file.parent_path(), [&](std::string_view target) {
    return target.starts_with(backups) || target.starts_with(before_rollback);
  });
}

// Nothing is returned when the file does not exist, which is success: there is no content to save.
// The error texts name WorkBuddy, whatever file is passed.
Result<std::optional<fs::path>> create_unique_backup(const fs::path& file, std::string_view prefix) {
  auto metadata = platform::file_metadata(file);
  if (!metadata) {
    if (is_not_found(metadata.error())) return std::optional<fs::path>();
    return Error(fmt::format("无法读取 {} 待备份配置：{}", kWorkBuddyLabel, metadata.error().message()));
  }
  const fs::path copy = new_backup_path(file, prefix);
  CORVANE_TRY_STATUS(copy_to_new_backup(file, copy, kWorkBuddyLabel));
  return std::optional<fs::path>(copy);
}

std::string managed_json_text(const Json& value) {
  std::string text = to_pretty_json(value);
  text += '\n';
  return text;
}

bool managed_json_equal(const Json& a, const Json& b) {
  return strict_equal(a, b);
}

Status write_json_atomically(const fs::path& target, const Json& value, std::string_view label) {
  return write_atomically(target, managed_json_text(value), label);
}

// Adds a final newline just when one is missing. Empty input is written as a single newline, which
// the YAML readers above report as absent.
Status write_text_atomically(const fs::path& target, std::string_view bytes, std::string_view label) {
  std::string text(bytes);
  if (text.empty() || text.back() != '\n') text += '\n';
  return write_atomically(target, text, label);
}

// An empty path equals nothing, not even another empty one. The comparison is textual: links are
// not resolved, and apart from the drive letter case matters.
bool same_folder_text(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return folder_components(a) == folder_components(b);
}

// Decides whether a path from outside may be restored. A wrong folder, a wrong name, a missing
// entry and a link all get the same answer; success says nothing about the content, which the
// caller still has to read.
Status accept_backup_source(const fs::path& target, const fs::path& backup, std::string_view backup_prefix,
                            std::string_view label) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return Error(fmt::format("{} 配置目录无效", label));
  const Error refused = backup_refused(label);
  const std::string backup_name = backup.filename().string();
  if (!backup.has_parent_path() || !same_folder_text(backup.parent_path().string(), folder.string()))
    return refused;
  if (!is_valid_utf8(backup_name) || !is_managed_backup_name(backup_name, backup_prefix)) return refused;
  // The backup's own entry: a link with a backup's name is refused, whatever it points to.
  auto backup_metadata = platform::link_metadata(backup);
  if (!backup_metadata || backup_metadata->type != FileType::regular) return refused;
  return {};
}

// An absent target succeeds without a copy, so a deleted configuration can be restored. Any other
// metadata error stops the rollback, because the current content could not be kept.
Status keep_before_rollback_copy(const fs::path& target, std::string_view before_rollback_prefix,
                                 std::string_view label) {
  auto target_metadata = platform::file_metadata(target);
  if (target_metadata)
    return copy_to_new_backup(target, new_backup_path(target, before_rollback_prefix), label);
  if (!is_not_found(target_metadata.error()))
    return Error(fmt::format("无法读取配置属性：{}", target_metadata.error().message()));
  return {};
}

Result<std::string> restore_json_backup(const fs::path& target, const fs::path& backup,
                                        std::string_view backup_prefix,
                                        std::string_view before_rollback_prefix, std::string_view label,
                                        BackupReader reader) {
  // The order matters: the backup is accepted, read and parsed before the first change on disk, so
  // a damaged one leaves the target as it was and creates no extra copy.
  CORVANE_TRY_STATUS(accept_backup_source(target, backup, backup_prefix, label));
  CORVANE_TRY(std::optional<Json> read,
              guarded_read(backup, reader == BackupReader::opencode ? opencode_texts() : managed_texts(label),
                           Links::refuse));
  // Accepted a moment ago; a backup gone since then is refused as well.
  if (!read) return backup_refused(label);
  CORVANE_TRY_STATUS(keep_before_rollback_copy(target, before_rollback_prefix, label));
  // Writes the parsed value back as formatted text, so the restored file equals the backup in
  // content but not always byte for byte. If this fails, the copy made just before remains.
  CORVANE_TRY_STATUS(write_json_atomically(target, *read, label));
  return target.string();
}

}  // namespace corvane::client
