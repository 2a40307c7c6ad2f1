/*
 * Writes a CvBuddyStatus as compact JSON with camelCase keys, and separately checks a parsed
 * profile for one package name. The profile check walks three nested objects and hands the value
 * it reaches to the list check.
 */
#include "records/cv_buddy_status.h"

namespace corvane::client {

OrderedJson cv_buddy_status_to_json(const CvBuddyStatus& status) {
  OrderedJson json = OrderedJson::object();
  json["supported"] = status.supported;
  json["installed"] = status.installed;
  json["version"] = json_or_null(status.version);
  json["minimumSupportedVersion"] = status.minimum_supported_version;
  json["versionSupported"] = status.version_supported;
  json["profileState"] = status.profile_state;
  json["profileReady"] = status.profile_ready;
  json["ready"] = status.ready;
  json["canAutoInstall"] = status.can_auto_install;
  json["storeUrl"] = status.store_url;
  return json;
}

std::string serialize_cv_buddy_status(const CvBuddyStatus& status) {
  return to_compact_json(cv_buddy_status_to_json(status));
}

// Scans a list: one string element equal to the constant is enough. The type test comes before
// get_ref, which needs a string, so other elements are skipped.
bool is_dsh_web_app_package(const OrderedJson& values) {
  if (!values.is_array()) return false;
  for (const auto& value : values) {
    if (value.is_string() && value.get_ref<const std::string&>() == kDshWebAppPackage) return true;
  }
  return false;
}

// Follows dsh, profile, bundles by pointer, without copying; a missing key or a non-object on the
// way gives false.
bool web_profile_has_dsh_bundle(const OrderedJson& profile) {
  const OrderedJson* node = &profile;
  for (const char* key : {"dsh", "profile", "bundles"}) {
    if (!node->is_object()) return false;
    const auto it = node->find(key);
    if (it == node->end()) return false;
    node = &*it;
  }
  return is_dsh_web_app_package(*node);
}

}  // namespace corvane::client
