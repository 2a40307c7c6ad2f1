// The two network steps of a VA-vozez installation: the app store's manifest of the latest
// installer for this platform, checked against fixed rules, and the download of that installer
// into the folder "corvane-va-vozez-installers" of the user's temporary folder with size limits
// and a SHA-256 check. Nothing here runs the installer. Failures are the Chinese user texts that
// the installation answers unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "va_app/va_app_settings.h"

namespace corvane::client {

inline constexpr std::string_view kInstallerPlatform = "windows";
inline constexpr std::string_view kInstallerArch = "x86_64";
inline constexpr std::uint64_t kManifestBodyLimit = 65536;
inline constexpr std::uint64_t kInstallerSizeLimit = 268435456;
inline constexpr std::string_view kInstallerDownloadFolder = "corvane-va-vozez-installers";
inline constexpr std::string_view kTrustedDownloadPathPrefix = "/app-store/downloads/package_";
// Longest installer file name accepted from the manifest.
inline constexpr std::size_t kInstallerFileNameLimit = 128;

struct InstallerManifest {
  std::string application_key;
  std::string version;
  std::string platform;
  std::string arch;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string sha256;
  std::string url;
};

struct ValidatedInstaller {
  std::string url;
  std::string sha256;  // lower case
  std::string file_name;
  std::string version;
  std::uint64_t file_size = 0;
};

// Network bounds; tests shorten them.
struct InstallerSourceTimeouts {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds manifest{30'000};
  std::chrono::milliseconds download{600'000};
};

struct InstallerSourceOptions {
  VaAppSettings settings;
  InstallerSourceTimeouts timeouts{};
  // Tests only: the fakes speak plain HTTP, so the trust rule also accepts "http".
  bool accept_plain_http = false;
};

InstallerSourceOptions default_installer_source_options();

// The manifest document: an object with the eight members (others ignored, a member twice is an
// error). Errors are the JSON reader's texts.
Result<InstallerManifest> parse_installer_manifest(std::string_view body);

// The manifest rules, the file-name rule, the address rule and the trust rule, in this order.
Result<ValidatedInstaller> validate_installer_manifest(InstallerManifest manifest,
                                                       std::string_view expected_platform,
                                                       std::string_view expected_arch,
                                                       const InstallerSourceOptions& options);

// The store token as the requests may carry it: not blank, at most 262144 bytes, and visible
// ASCII only (it goes into a header line). Error "VA-vozez 商店访问凭证无效".
Status check_store_token(std::string_view token);

// GET {store}/app-store/api/installers/va-vozez/windows/x86_64/latest, bounded, no redirects.
Result<ValidatedInstaller> fetch_installer_manifest_blocking(const std::optional<std::string>& token,
                                                             const InstallerSourceOptions& options);
boost::asio::awaitable<Result<ValidatedInstaller>> fetch_installer_manifest(std::optional<std::string> token,
                                                                            InstallerSourceOptions options);

// The installer's path in the download folder after the size and digest checked; on failure
// (and when the awaiting task is abandoned) the partial file is deleted. At most 3 redirects
// are followed; the Authorization header never follows a redirect to another host.
boost::asio::awaitable<Result<std::filesystem::path>> download_cv_buddy_installer(
    ValidatedInstaller installer, std::optional<std::string> token, InstallerSourceOptions options);

// The download folder: the user's temporary folder joined with kInstallerDownloadFolder.
std::filesystem::path cv_buddy_download_dir();

}  // namespace corvane::client
