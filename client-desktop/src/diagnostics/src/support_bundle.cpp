/*
 * Writes a support ZIP holding the report, metadata, network text, a readme and redacted tails of
 * log files. ZipWriter builds the whole archive in memory; build_support_zip then writes it to a
 * temporary file beside the target and renames it last, so the target name appears only after the
 * content was written and flushed. A failure on the way closes and removes the temporary file.
 * write_support_bundle tries the preferred path and then, if it differs, the fallback. Logs and
 * network text are redacted here, while the two JSON arguments are stored as given.
 */
#include "diagnostics/support_bundle.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <zip.h>

#include "base/random.h"
#include "base/utf8.h"
#include "diagnostics/support_text.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "platform/environment.h"
#include "platform/file_read_at.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/os_error.h"
#include "platform/retry.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "corvane_vpn_client::diagnostics";
constexpr std::string_view kHelperFolder = "C:\\ProgramData\\corvane-vpn";
constexpr std::string_view kReadme =
    "Corvane Zuro 只读诊断包\r\n\r\n本压缩包不包含 Ziti 身份文件、访问令牌或密码。\r\n"
    "请将整个 ZIP 发送给技术支持，并告知故障发生时间。\r\n";
// 1980-01-01 00:00:00 in MS-DOS form: time 0, date (year-1980)<<9 | month<<5 | day.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (1u << 5) | 1u;
// A Unix mode for a regular file with permissions 0644. ZipWriter::add shifts it into the upper 16
// bits of the external attributes, where ZIP keeps Unix modes.
constexpr zip_uint32_t kMemberMode = 0100644;

std::string random_hex32() {
  std::string uuid = new_uuid_v4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return uuid;
}

// Gives local time as YYYYMMDD-HHMMSS-mmm, with seconds and milliseconds taken from one clock
// reading. If the conversion to local time fails, only the dash and the milliseconds remain.
std::string local_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  static std::mutex mutex;  // std::localtime shares one buffer
  char text[32] = {};
  {
    // The lock has to cover strftime too, which still reads the shared buffer.
    std::lock_guard lock(mutex);
    const std::tm* local = std::localtime(&seconds);
    if (local != nullptr) std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", local);
  }
  char out[48];
  std::snprintf(out, sizeof(out), "%s-%03d", text, static_cast<int>(millis));
  return out;
}

// Compares the normalized text only and does not look at the disk, so one directory reached
// through a link counts as two.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// An archive being built in memory.
class ZipWriter {
 public:
  ZipWriter() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (source_ == nullptr) return;
    // Opening hands one reference to the archive, which gives it up on close. This extra one keeps
    // the buffer alive so that finish() can read it afterwards.
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
  }
  ~ZipWriter() {
    // The archive is still set here only if finish() was not called; discarding drops its members
    // without writing them.
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
    zip_error_fini(&error_);
  }
  // The raw handles are released in the destructor, so a copy would release them twice.
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status opened() const {
    // The cast is needed because libzip stores the message text inside the error object.
    if (archive_ == nullptr) return Error(zip_error_strerror(const_cast<zip_error_t*>(&error_)));
    return Status{};
  }

  // add_zip_member: "无法写入 {name}：{error}".
  Status add(std::string_view name, std::string_view bytes) {
    // libzip frees the copy with the archive; an empty member has no buffer at all.
    void* copy = nullptr;
    // A copy is needed because libzip reads the data only when the archive is closed, and the
    // caller's view may be gone by then.
    if (!bytes.empty()) {
      copy = std::malloc(bytes.size());
      if (copy == nullptr) return Error("无法写入 " + std::string(name) + "：out of memory");
      std::memcpy(copy, bytes.data(), bytes.size());
    }
    zip_source_t* data = zip_source_buffer(archive_, copy, bytes.size(), copy != nullptr ? 1 : 0);
    if (data == nullptr) {
      // Without a source the buffer still belongs to this function. Freeing null is harmless for
      // an empty member.
      std::free(copy);
      return failure(name);
    }
    const std::string member(name);
    // No overwrite flag is given, so adding a name twice is an error; log members get an index for
    // that reason. The source passes to the archive only on success, which is why the failure
    // branch frees it.
    const zip_int64_t index = zip_file_add(archive_, member.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return failure(name);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Compression is only chosen here and runs when the archive is closed. Each member gets the
    // same fixed time, whatever the clock says.
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive_, at, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, kMemberMode << 16) != 0) {
      return failure(name);
    }
    return Status{};
  }

  // The archive's bytes (the central directory written).
  Result<std::string> finish() {
    // Closing compresses the members and writes the result into the buffer. A failed close leaves
    // the archive allocated, so it is discarded here, after its message has been copied. Call this
    // once, as the archive is gone afterwards in either case.
    if (zip_close(archive_) != 0) {
      std::string text = zip_strerror(archive_);
      zip_discard(archive_);
      archive_ = nullptr;
      return Error(text);
    }
    archive_ = nullptr;
    zip_stat_t stat;
    // The size is asked for after the close, when the buffer holds the finished archive.
    if (zip_source_stat(source_, &stat) != 0 || zip_source_open(source_) != 0) {
      return Error(zip_error_strerror(zip_source_error(source_)));
    }
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_source_read(source_, bytes.data(), bytes.size());
    zip_source_close(source_);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
      return Error("short read of the archive buffer");
    return bytes;
  }

 private:
  // Reads the archive's last error, so the archive must still be open.
  Error failure(std::string_view name) {
    return Error("无法写入 " + std::string(name) + "：" + zip_strerror(archive_));
  }

  zip_error_t error_;
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
};

// The name is used in a member name marked as UTF-8 and in the manifest. Several files may end up
// as unknown.log; the index in front keeps their members apart.
std::string log_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return is_valid_utf8(name) ? name : std::string("unknown.log");
}

// Pads to two digits, 7 to "07", so members sort in collection order up to index 99.
std::string member_index(std::size_t index) {
  std::string text = std::to_string(index);
  if (text.size() < 2) text.insert(0, "0");
  return text;
}

// A path whose metadata cannot be read counts as not plain, so a missing log is left out without
// an error.
bool is_plain_file(const fs::path& path) {
  auto metadata = platform::link_metadata(path);
  return metadata && metadata->type == platform::FileType::regular;
}

struct ReadLog {
  std::string kept;
  // Size when the file was opened; a log that is still being written may hold more by the time it
  // is read.
  std::uint64_t size = 0;
  bool over_read = false;
};

// The newest `cap` bytes of the file (one more is asked for, to notice growth).
Result<ReadLog> read_log_tail(const fs::path& path, std::size_t cap) {
  platform::OpenOptions options = platform::OpenOptions::for_read();
  // Links are not followed here either, since the path may have changed after is_plain_file looked
  // at it.
  options.follow_links = false;
  CORVANE_TRY(platform::File file, platform::File::open(path, options));
  CORVANE_TRY(platform::FileMetadata metadata, file.metadata());
  ReadLog log;
  log.size = metadata.size;
  std::string buffer(cap + 1, '\0');
  // With a cap of 1000 and a size of 5000, reading starts at 4000 and asks for 1001 bytes. Getting
  // the last one means the file grew, which sets over_read, and only the first 1000 are kept.
  std::uint64_t offset = log.size > cap ? log.size - cap : 0;
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full or a zero count
  // marks the end.
  while (got < buffer.size()) {
    CORVANE_TRY(std::size_t n,
                platform::read_at(file, offset, std::span<char>(buffer.data() + got, buffer.size() - got)));
    if (n == 0) break;
    got += n;
    offset += n;
  }
  log.over_read = got > cap;
  buffer.resize(std::min(got, cap));
  log.kept = std::move(buffer);
  return log;
}

// Spends one byte budget in the order of the paths and notes each path's outcome in a manifest. An
// unreadable log is noted and skipped, while a failure to add a member ends the export.
Status write_support_logs(ZipWriter& zip, const std::vector<fs::path>& paths) {
  std::size_t remaining = kSupportLogTotalLimit;
  std::vector<std::string> manifest = {"日志收集上限：单文件 " + std::to_string(kSupportLogFileLimit) +
                                       " 字节，总计 " + std::to_string(kSupportLogTotalLimit) + " 字节。"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string name = log_name(paths[i]);
    if (remaining == 0) {
      manifest.push_back("SKIPPED budget-exhausted " + name);
      continue;
    }
    const std::size_t cap = std::min(remaining, kSupportLogFileLimit);
    auto read = read_log_tail(paths[i], cap);
    if (!read) {
      manifest.push_back("SKIPPED read-error=" + read.error().message() + " " + name);
      continue;
    }
    std::string_view kept = read->kept;
    // The tail may start inside a line, so everything through the first newline is dropped:
    // "r=7\nok\n" keeps "ok\n". A tail without a newline is dropped whole.
    if (read->size > cap) {
      const std::size_t feed = kept.find('\n');
      kept = feed == std::string_view::npos ? std::string_view() : kept.substr(feed + 1);
    }
    const std::string redacted = redact_support_text(to_valid_utf8(kept));
    // The cap comes after redaction because redaction can change the length.
    const std::string text = cap_diagnostic_text(redacted, cap);
    const std::string member = "logs/" + member_index(i) + "-" + name;
    CORVANE_TRY_STATUS(zip.add(member, text));
    // The sizes are unsigned, so a plain subtraction would wrap around if the text were larger
    // than the budget left.
    remaining = text.size() >= remaining ? 0 : remaining - text.size();
    const bool truncated = read->size > cap || read->over_read || redacted.size() > cap;
    manifest.push_back("COLLECTED bytes=" + std::to_string(text.size()) +
                       " truncated=" + (truncated ? "true" : "false") + " " + name + " -> " + member);
  }
  std::string joined;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    if (i > 0) joined += "\r\n";
    joined += manifest[i];
  }
  // The manifest is redacted as well, because it repeats file names and error messages.
  return zip.add("logs/collection-manifest.txt", redact_support_text(joined));
}

Status rename_with_retries(const fs::path& from, const fs::path& to) {
  // The listed delays add up to 775 ms.
  platform::RetrySchedule schedule{{25ms, 50ms, 100ms, 200ms, 400ms}, {32, 33}};
  return platform::retry_os_operation(schedule, [&] { return platform::rename_file(from, to); });
}

}  // namespace

// Must keep matching what support_archive_name produces, because build_support_zip uses it to pick
// the leftover temporary files to remove.
bool is_support_archive_name(std::string_view name) {
  return name.starts_with("Corvane-Zuro-Diagnostics-") && name.ends_with(".zip");
}

std::string support_archive_name() {
  // The eight random characters separate two archives named within the same millisecond.
  return "Corvane-Zuro-Diagnostics-" + local_stamp() + "-" + random_hex32().substr(0, 8) + ".zip";
}

// Uses Downloads under the user profile, and the temp directory if the profile is unset, is a
// network path or has no such directory. Each call makes a new name, so call it once per export
// and keep the result.
std::filesystem::path preferred_export_path() {
  const fs::path temp = platform::temp_dir();
  const std::optional<std::string> profile = platform::get_env("USERPROFILE");
  if (!profile) return temp / support_archive_name();
  const std::string candidate_text = *profile + "\\Downloads";
  // The text is tested before the metadata lookup, so a network profile is not contacted here.
  if (candidate_text.rfind("\\\\", 0) == 0 || platform::is_unc_path_text(candidate_text)) {
    return temp / support_archive_name();
  }
  const fs::path candidate = platform::host_path(*profile) / "Downloads";
  auto metadata = platform::file_metadata(candidate);
  if (!metadata || metadata->type != platform::FileType::directory) return temp / support_archive_name();
  return candidate / support_archive_name();
}

std::filesystem::path fallback_export_path(const std::filesystem::path& preferred) {
  const fs::path temp = platform::temp_dir();
  // Returning the same path tells write_support_bundle that there is no second place to try.
  if (preferred.has_parent_path() && same_path(preferred.parent_path(), temp)) return preferred;
  return temp / support_archive_name();
}

// The order matters, because write_support_logs spends its budget from the front: helper and
// desktop logs come first, tunnel logs last.
std::vector<std::filesystem::path> collect_support_logs() {
  std::vector<fs::path> paths;
  auto add = [&paths](const fs::path& path) {
    if (is_plain_file(path)) paths.push_back(path);
  };
  const fs::path helper_dir = platform::host_path(kHelperFolder);
  const fs::path data_dir = app_data_dir_or_temp();
  add(helper_dir / "helper.log");
  for (int i = 1; i <= 3; ++i) add(helper_dir / ("helper.log." + std::to_string(i)));
  add(data_dir / "desktop.log");
  for (int i = 1; i <= 3; ++i) add(data_dir / ("desktop.log." + std::to_string(i)));
  add(data_dir / "failure-history.log");
  for (int i = 1; i <= 2; ++i) add(data_dir / ("failure-history.log." + std::to_string(i)));
  add(data_dir / "last-unclean-session.log");
  add(data_dir / "desktop-session.active");

  const fs::path tunnel_dir = helper_dir / "bin" / "logs" / "service";
  struct TunnelLog {
    fs::path path;
    std::optional<std::chrono::system_clock::time_point> modified;
  };
  std::vector<TunnelLog> tunnel_logs;
  // A directory that cannot be listed simply contributes no tunnel logs.
  if (auto entries = platform::list_directory(tunnel_dir)) {
    for (const auto& entry : *entries) {
      const fs::path path = tunnel_dir / entry.name;
      if (!is_tunneler_log_entry(path) || !is_plain_file(path)) continue;
      auto metadata = platform::link_metadata(path);
      tunnel_logs.push_back({path, metadata ? std::optional(metadata->modified) : std::nullopt});
    }
  }
  // Newest first; a file whose time cannot be read counts as the oldest.
  std::stable_sort(tunnel_logs.begin(), tunnel_logs.end(), [](const TunnelLog& a, const TunnelLog& b) {
    // Two files without a time compare as equal, which keeps the ordering valid for the sort and
    // leaves them in listing order.
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  for (std::size_t i = 0; i < tunnel_logs.size() && i < kSupportTunnelLogCount; ++i)
    paths.push_back(tunnel_logs[i].path);
  return paths;
}

Status build_support_zip(const std::filesystem::path& target, std::string_view report_json,
                         std::string_view metadata_json, std::string_view windows_text) {
  const std::string file_name = target.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) return Error("诊断包路径无效：" + target.string());
  // Every export has a new name: what killed exports left under any archive name goes first.
  platform::remove_stale_atomic_temps_in(target.parent_path(), is_support_archive_name);
  // The temporary file sits in the target's own directory, so the final rename stays within one
  // directory.
  const fs::path temp = target.parent_path() / platform::atomic_temp_name(target);
  auto created = platform::File::open(temp, platform::OpenOptions::for_create_new(0644));
  if (!created) return Error("无法创建诊断包临时文件 " + temp.string() + "：" + created.error().message());
  platform::File file = std::move(*created);
  // Closes the file before removing it, since Windows can refuse to delete an open file. Errors
  // from this cleanup are ignored so that the original one is reported.
  auto fail = [&file, &temp](Error error) -> Status {
    (void)file.close();
    (void)platform::remove_file(temp);
    return error;
  };

  ZipWriter zip;
  if (auto opened = zip.opened(); !opened)
    return fail(Error("无法写入 diagnostic-report.json：" + opened.error().message()));
  if (auto added = zip.add("diagnostic-report.json", report_json); !added) return fail(added.error());
  if (auto added = zip.add("support-metadata.json", metadata_json); !added) return fail(added.error());
  if (auto added = zip.add("windows-network.txt", redact_support_text(windows_text)); !added)
    return fail(added.error());
  if (auto added = zip.add("README.txt", kReadme); !added) return fail(added.error());
  if (auto logs = write_support_logs(zip, collect_support_logs()); !logs) return fail(logs.error());
  auto bytes = zip.finish();
  if (!bytes) return fail(Error("无法完成诊断压缩包：" + bytes.error().message()));
  if (auto written = file.write_all(*bytes); !written) {
    return fail(Error("无法完成诊断压缩包：" + written.error().message()));
  }
  if (auto flushed = file.flush(); !flushed)
    return fail(Error("无法刷新诊断压缩包：" + flushed.error().message()));
  // Anything already at the target, whatever its type, is reported as an error before the rename
  // is tried.
  if (platform::link_metadata(target)) return fail(Error("诊断包目标文件已存在：" + target.string()));
  if (auto renamed = rename_with_retries(temp, target); !renamed) {
    return fail(Error("无法发布诊断包 " + temp.string() + " -> " + target.string() + "：" +
                      renamed.error().message()));
  }
  (void)file.close();
  return Status{};
}

// Returns the path that was really written, which may be the fallback. If both attempts fail, the
// error carries both messages.
Result<std::filesystem::path> write_support_bundle(const std::filesystem::path& preferred,
                                                   const std::filesystem::path& fallback,
                                                   std::string_view report_json,
                                                   std::string_view metadata_json,
                                                   std::string_view windows_text) {
  auto first = build_support_zip(preferred, report_json, metadata_json, windows_text);
  if (first) return preferred;
  const std::string m1 = first.error().message();
  if (same_path(preferred, fallback)) return Error(m1);
  log_warn(kLogTarget, "preferred diagnostic export path unavailable; using temp directory",
           {text_field("primary", m1), text_field("path", preferred.string())});
  auto second = build_support_zip(fallback, report_json, metadata_json, windows_text);
  if (second) return fallback;
  return Error("下载目录导出失败：" + m1 + "；临时目录回退也失败：" + second.error().message());
}

}  // namespace corvane::client
