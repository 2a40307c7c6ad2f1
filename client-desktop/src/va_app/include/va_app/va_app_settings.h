// Where the VA-vozez desktop application comes from: the app store's base URL and the two host
// names from which its installer may be downloaded. Each value is a setting of the deployment:
// an environment variable over a value built into the program (see this component's
// CMakeLists.txt).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace corvane::client {

inline constexpr std::string_view kAppStoreUrlKey = "CORVANE_APP_STORE_URL";
inline constexpr std::string_view kAppStoreDownloadHostKey = "CORVANE_APP_STORE_DOWNLOAD_HOST";
inline constexpr std::string_view kLinkServiceDownloadHostKey = "CORVANE_LINK_SERVICE_DOWNLOAD_HOST";

struct VaAppSettings {
  // An origin ("https://store.example"), without a trailing "/".
  std::string store_base_url;
  // The app store's host and the host of the group's link service.
  std::array<std::string, 2> trusted_download_hosts;
};

// Read afresh on every call (non-blank rule: a blank variable gives the built-in value).
VaAppSettings va_app_settings();

// The app-store page of VA-vozez: the base URL followed by "/app-store/apps/va-vozez".
std::string va_app_store_page_url(const VaAppSettings& settings);

}  // namespace corvane::client
