// The support bundle archive: one ZIP file for IT with the diagnosis report, the metadata
// record, the Windows report, a README, the newest redacted and size-capped parts of the
// helper's, the client's and the tunnel program's logs, and a manifest of what was taken.
//
// Members, in this order: "diagnostic-report.json", "support-metadata.json",
// "windows-network.txt", "README.txt", "logs/NN-<log name>" per listed log,
// "logs/collection-manifest.txt". Every member: DEFLATE level 6, no encryption, dated
// 1980-01-01 00:00:00, Unix mode 0644. Logs: at most 2 MiB each (the newest part, from a line
// start) and 16 MiB together.
//
// The archive is written to a temporary name beside its final name (the common name of atomic
// writes, ".<name>.<pid>.<uuid>.partial", created exclusively) and published by a rename; an
// existing file of the final name makes the attempt fail instead of being replaced. Temporary
// archives that killed exports left in the folder are removed first. Blocking: runs on the
// blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::client {

inline constexpr std::size_t kSupportLogFileLimit = 2097152;
inline constexpr std::size_t kSupportLogTotalLimit = 16777216;
inline constexpr std::size_t kSupportTunnelLogCount = 6;

// "Corvane-Zuro-Diagnostics-<local %Y%m%d-%H%M%S-%3f>-<8 hex digits>.zip".
std::string support_archive_name();
// Whether a file name is one support_archive_name() makes ("Corvane-Zuro-Diagnostics-*.zip").
bool is_support_archive_name(std::string_view name);

// The Downloads folder of USERPROFILE when it is a usable local folder, else the temporary
// folder; joined with a new archive name.
std::filesystem::path preferred_export_path();
// The preferred path itself when it already lies in the temporary folder, else a new archive
// name in the temporary folder.
std::filesystem::path fallback_export_path(const std::filesystem::path& preferred);

// The log files to collect, in member order (existing regular files only).
std::vector<std::filesystem::path> collect_support_logs();

// Writes one archive at `target`. The report and metadata are stored unchanged, the Windows text
// and the manifest redacted.
Status build_support_zip(const std::filesystem::path& target, std::string_view report_json,
                         std::string_view metadata_json, std::string_view windows_text);

// Builds at `preferred`; on failure, once more at `fallback` (when it differs). The path
// written, or "下载目录导出失败：{M1}；临时目录回退也失败：{M2}" (or the single error).
Result<std::filesystem::path> write_support_bundle(const std::filesystem::path& preferred,
                                                   const std::filesystem::path& fallback,
                                                   std::string_view report_json,
                                                   std::string_view metadata_json,
                                                   std::string_view windows_text);

}  // namespace corvane::client
