// Status of the assistant desktop application (the result of its status and install
// commands), and the check whether its web profile carries the required web bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvane::client {

struct CvBuddyStatus {
  bool supported = false;
  bool installed = false;
  std::optional<std::string> version;
  std::string minimum_supported_version;
  bool version_supported = false;
  std::string profile_state;
  bool profile_ready = false;
  bool ready = false;
  bool can_auto_install = false;
  std::string store_url;

  friend bool operator==(const CvBuddyStatus&, const CvBuddyStatus&) = default;
};

OrderedJson cv_buddy_status_to_json(const CvBuddyStatus& status);
std::string serialize_cv_buddy_status(const CvBuddyStatus& status);

// The web bundle that the assistant's web profile must list.
inline constexpr std::string_view kDshWebAppPackage = "@ridavero-ai/dsh-web-app";

// True when one of the values is exactly the JSON string kDshWebAppPackage.
bool is_dsh_web_app_package(const OrderedJson& values);

// True when the profile's value at dsh / profile / bundles is an array that lists the bundle.
bool web_profile_has_dsh_bundle(const OrderedJson& profile);

}  // namespace corvane::client
