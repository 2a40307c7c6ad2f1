/*
 * Reads the store base address and the download hosts through environment overrides with built-in
 * defaults, and appends the fixed page path to that base.
 */
#include "va_app/va_app_settings.h"

#include "app_config/runtime_config.h"

namespace corvane::client {

VaAppSettings va_app_settings() {
  VaAppSettings settings;
  settings.store_base_url = read_env_override(kAppStoreUrlKey, CORVANE_DEFAULT_APP_STORE_URL);
  // Trailing slashes go because the page path below starts with its own; a base made of slashes
  // alone ends up empty.
  while (!settings.store_base_url.empty() && settings.store_base_url.back() == '/') {
    settings.store_base_url.pop_back();
  }
  settings.trusted_download_hosts = {
      read_env_override(kAppStoreDownloadHostKey, CORVANE_DEFAULT_APP_STORE_DOWNLOAD_HOST),
      read_env_override(kLinkServiceDownloadHostKey, CORVANE_DEFAULT_LINK_SERVICE_DOWNLOAD_HOST)};
  return settings;
}

std::string va_app_store_page_url(const VaAppSettings& settings) {
  return settings.store_base_url + "/app-store/apps/va-vozez";
}

}  // namespace corvane::client
