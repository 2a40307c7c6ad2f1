// Files of other programs that the client edits ("managed files"): guarded reads, backup copies
// beside the file, atomic replacement through a temporary sibling, and the restore of a backup.
//
// Every writer of another program's configuration goes through these services: it reads the file
// with a guarded read (an absent file reads as empty; a file that is not a regular file, is over
// 2 MiB or is not strict JSON is refused), changes the value in memory, compares it with what it
// read, and only when something changed makes a backup copy and replaces the file whole.
//
// Every service is synchronous and blocks its thread for file I/O (the replace may sleep up to
// 175 ms on sharing conflicts); none takes a lock or keeps state. Failures are one Chinese text
// for the user, handed to the web interface unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

// A managed file may hold at most this many bytes (a file of exactly this size is accepted).
inline constexpr std::uint64_t kManagedFileLimit = 2097152;

// The labels that name a file's owner in messages. kWorkBuddyLabel also decides that an absent
// file reads as an empty array (models.json has an array root); every other label reads an
// absent file as an empty object.
inline constexpr std::string_view kOpenCodeLabel = "OpenCode";
inline constexpr std::string_view kWorkBuddyLabel = "WorkBuddy";
inline constexpr std::string_view kWorkBuddyMcpLabel = "WorkBuddy MCP";

// Guarded reads. A path whose metadata says "not found" counts as absent (empty object, or empty
// array for kWorkBuddyLabel); any other metadata failure is an error, so a file that exists is
// never treated as absent and overwritten without a backup.
// read_opencode_config uses OpenCode's own texts (its invalid-JSON text names JSONC comments).
Result<Json> read_opencode_config(const std::filesystem::path& path);
Result<Json> read_managed_json(const std::filesystem::path& path, std::string_view label);

// The whole file, links followed (the files are the user's, who may link them elsewhere). Errors:
// the system's, "not a regular file", "file exceeds {limit} bytes" (also for a file that grows
// while it is read).
Result<std::string> read_file_following_links(const std::filesystem::path& path, std::uint64_t limit);

// The guarded read of a YAML file's text: nothing for an absent file or one holding only white
// space. Errors: "无法读取 {label} 配置属性：{e}" (metadata other than "not found"), "{label} 配置不是
// 普通文件或超过 2 MiB，已停止自动修改", "无法读取 {label} 配置：{e}" (also for invalid UTF-8).
Result<std::optional<std::string>> read_managed_yaml_text(const std::filesystem::path& path,
                                                          std::string_view label);
// The same read of a backup to restore, which is never followed through a link at its own name
// (accept_backup_source refuses such a backup; this keeps a link swapped in since then out).
Result<std::optional<std::string>> read_managed_yaml_backup_text(const std::filesystem::path& backup,
                                                                 std::string_view label);

// Whole Unix seconds of the system clock in decimal (0 before 1970).
std::string backup_timestamp();

// "{folder}/{prefix}{backup_timestamp}-{32 lower-case hex digits}".
std::filesystem::path new_backup_path(const std::filesystem::path& file, std::string_view prefix);

// Whether `name` is a backup name this client makes for `prefix`: the prefix, decimal seconds,
// "-" and 32 lower-case hexadecimal digits.
bool is_managed_backup_name(std::string_view name, std::string_view prefix);

// Copies the source's bytes into a new file (never overwriting one), flushed to disk; the copy
// is created private and takes the source's access rules before a byte is copied, so a backup is
// never open to more accounts than its original. The bytes are written to a temporary sibling
// (atomic_temp_name) that takes the backup's name only when whole, so no part of a copy ever
// carries a backup's name. A failed copy removes its temporary file.
Status copy_to_new_backup(const std::filesystem::path& source, const std::filesystem::path& copy,
                          std::string_view label);

// Removes the temporary files that killed writers of `file`'s backups and before-rollback copies
// ("{name}.backup-..." and "{name}.before-rollback-...") left beside it; those of running
// writers stay. Failures are ignored.
void remove_stale_backup_temporaries(const std::filesystem::path& file);

// A backup copy of `file` named by new_backup_path; nothing when the file does not exist. The
// copy's messages always carry the label "WorkBuddy".
Result<std::optional<std::filesystem::path>> create_unique_backup(const std::filesystem::path& file,
                                                                  std::string_view prefix);

// The written form of a managed JSON document: UTF-8, two-space indentation, keys in ascending
// byte order, only the escapes JSON requires, one line feed at the end.
std::string managed_json_text(const Json& value);

// JSON equality in which an integer never equals a floating-point number (131072 != 131072.0);
// member order does not matter.
bool managed_json_equal(const Json& a, const Json& b);

// Atomic writers: create the folder chain, write a new temporary sibling, flush it, and move it
// over the target (retried after 25, 50 and 100 ms on sharing and lock violations). On failure
// the temporary file is removed and the target is untouched. The temporary sibling has the common
// name of atomic writes (platform's atomic_temp_name), so what a killed writer left is removed by
// the next write of the file. The new file keeps the target's access rules; a file that did not
// exist is created private (these files hold the local model capability and the user's keys).
Status write_json_atomically(const std::filesystem::path& target, const Json& value, std::string_view label);
// The same for text; a line feed is added unless the bytes end with one.
Status write_text_atomically(const std::filesystem::path& target, std::string_view bytes,
                             std::string_view label);

// How a restore reads its backup (the OpenCode rollback refuses JSONC with OpenCode's text).
enum class BackupReader { managed_json, opencode };

// The checks before any restore: the target has a folder ("{label} 配置目录无效"), and the backup
// lies in that folder, its name is one of this client's backup names for `backup_prefix` and it is
// a regular file itself, not a link ("只能恢复 Corvane Zuro 在当前 {label} 配置目录创建的备份").
Status accept_backup_source(const std::filesystem::path& target, const std::filesystem::path& backup,
                            std::string_view backup_prefix, std::string_view label);

// Copies the current target, when there is one, to a new "{before_rollback_prefix}..." file
// beside it, so a restore can itself be undone by hand.
Status keep_before_rollback_copy(const std::filesystem::path& target, std::string_view before_rollback_prefix,
                                 std::string_view label);

// Restores a JSON backup: accepted only when it lies in the target's folder, its name is one of
// this client's backup names for `backup_prefix` and it is a regular file, read without following
// a link at its name; the current target (if
// present) is first copied to a "{before_rollback_prefix}..." file; then the backup's document is
// written to the target. Answers the target's path as text.
Result<std::string> restore_json_backup(const std::filesystem::path& target,
                                        const std::filesystem::path& backup, std::string_view backup_prefix,
                                        std::string_view before_rollback_prefix, std::string_view label,
                                        BackupReader reader = BackupReader::managed_json);

// Whether two folder paths name the same folder by text: "\" and "/" both separate, repeated and
// trailing separators and inner "." components are ignored, a drive letter's case is ignored,
// every other component compares byte for byte. Nothing is resolved on disk.
bool same_folder_text(std::string_view a, std::string_view b);

}  // namespace corvane::client
