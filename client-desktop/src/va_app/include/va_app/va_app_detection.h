// The installed VA-vozez desktop application as the client sees it without changing its
// configuration: its main program (found through the Uninstall entries of the registry and a few
// install folders), the product version of that program, the state of its web profile, the
// status record answered to the web interface, and the repair of a damaged web profile.
//
// Nothing is cached: every call reads the registry and the file system afresh. The only lasting
// state is the process-wide gate of inspect_cv_buddy_install. Blocking functions run on the
// blocking pool when called from a task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/cv_buddy_status.h"

namespace corvane::client {

inline constexpr std::string_view kCvBuddyMainProgram = "corvane-harness-desktop.exe";
inline constexpr std::string_view kCvBuddyDataFolder = "ai.corvane.harness";
inline constexpr std::string_view kCvBuddyMinimumVersion = "0.0.0";
inline constexpr std::string_view kCvBuddyNotReady = "CV_BUDDY_NOT_READY";
inline constexpr std::uint64_t kCvBuddyProfileLimit = 524288;
inline constexpr std::uint32_t kCvBuddyVersionResourceLimit = 1048576;
// Prefix of the name under which a damaged profile package is kept by the repair.
inline constexpr std::string_view kCvBuddyRepairBackupPrefix = "package.json.before-cvlink-repair-";

struct CvBuddyVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const CvBuddyVersion&, const CvBuddyVersion&) = default;
};

enum class CvBuddyProfileState { missing, ready, invalid };
std::string_view cv_buddy_profile_state_text(CvBuddyProfileState state);

// The three files that the configuration writes, in this order.
struct CvBuddyConfigPaths {
  std::filesystem::path settings;     // harness/settings.yaml
  std::filesystem::path credentials;  // harness/.credentials.yaml
  std::filesystem::path mcp_patch;    // harness/profiles/web/zidero.patch.yml
};

// The canonical path of the main program, or nothing; every error only drops a candidate.
std::optional<std::filesystem::path> find_cv_buddy_executable();

// "major.minor.patch" of the program's product version, or nothing when its version resource is
// missing, larger than 1 MiB, unreadable or malformed.
std::optional<std::string> read_cv_buddy_version(const std::filesystem::path& program);

// Trimmed, cut at the first "-" or "+", then three dot-separated unsigned 64-bit decimal numbers
// (further pieces ignored).
std::optional<CvBuddyVersion> parse_cv_buddy_version(std::string_view text);

// The status record; errors are those of the profile path and the profile inspection.
Result<CvBuddyStatus> build_cv_buddy_status();

// build_cv_buddy_status on the blocking pool under the process-wide timed single-flight gate
// "VA-vozez installation inspection" (1 s gate wait, 3 s work time-out).
boost::asio::awaitable<Result<CvBuddyStatus>> inspect_cv_buddy_install();

// %APPDATA%\ai.corvane.harness\harness and its profiles\web\package.json; the read_env_dir
// texts for "APPDATA".
Result<std::filesystem::path> cv_buddy_harness_dir();
Result<std::filesystem::path> cv_buddy_profile_package_path();

Result<CvBuddyProfileState> inspect_cv_buddy_profile_package(const std::filesystem::path& path);

// Replaces an invalid profile package by the fresh web profile, keeping the old one beside it
// under kCvBuddyRepairBackupPrefix and a random suffix; a missing or ready profile is left alone.
Status repair_cv_buddy_web_profile();

// The 207-byte fresh web profile.
std::string_view fresh_cv_buddy_profile();
// Creates the package as a new file (never through an existing file or link) with the fresh
// profile, flushed to disk.
Status write_fresh_cv_buddy_profile(const std::filesystem::path& path);

// The configuration paths when the profile is a usable web profile; "CV_BUDDY_NOT_READY" when the
// package does not exist yet.
Result<CvBuddyConfigPaths> inspect_cv_buddy_web_profile();

// true when inspect_cv_buddy_web_profile succeeds, false for "CV_BUDDY_NOT_READY", else its error.
Result<bool> cv_buddy_profile_ready();

// Removes the temporary files that writers killed before their rename left beside the three
// configuration files (only files of the atomic writes' own naming whose writer process is gone);
// nothing when APPDATA cannot be read. Blocking.
void remove_stale_cv_buddy_temporaries();

}  // namespace corvane::client
