#include "helper_client/resolver_domain.h"

#include <algorithm>

#include "app_config/runtime_config.h"
#include "base/utf8.h"
#include "files/logging.h"
#include "helper_contracts/dns_name.h"

namespace corvane::client {
namespace {

constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";

std::string normalise(std::string_view domain) {
  std::string_view text = trim_unicode_whitespace(domain);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only ASCII letters, digits, "-" and "." may stand in a usable domain: the helper's name rule
// trims white space at the ends, so "corp.example ." would pass it while the text sent would
// still carry the space.
bool only_name_characters(std::string_view domain) {
  return std::all_of(domain.begin(), domain.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::vector<std::string> resolve_ziti_resolver_domain(AppState& state) {
  const std::string fallback(built_in_defaults().managed_domain);
  auto settings = read_app_settings(state.settings);
  if (!settings) {
    log_debug(kLogTarget, "using default ziti resolver domain: settings unavailable",
              {text_field("error", settings.error().message())});
    return {fallback};
  }
  std::string domain = normalise(settings->managed_domain);
  // The helper's own DNS name rule decides, so the client never sends a domain it refuses.
  if (!domain.empty() && only_name_characters(domain) && helper::is_valid_dns_name(domain)) return {domain};
  log_warn(kLogTarget, "invalid managed domain in settings; using default resolver domain",
           {text_field("domain", domain)});
  return {fallback};
}

}  // namespace corvane::client
