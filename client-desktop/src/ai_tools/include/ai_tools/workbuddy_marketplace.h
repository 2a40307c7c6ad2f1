// Registration of the group's skills marketplace "corvane-skills" with WorkBuddy through its
// own command line: list, then add or update (or refuse when a same-named marketplace points
// elsewhere or its origin cannot be confirmed), then list again to confirm. WorkBuddy's state
// file is only read, to decide.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai_tools/workbuddy_cli.h"
#include "base/json.h"
#include "base/result.h"

namespace corvane::client {

inline constexpr std::string_view kMarketplaceName = "corvane-skills";

struct MarketplaceResult {
  std::string config_dir;
  std::string cli_path;
  std::string node_path;
  std::string source_url;
  std::string action;  // "added" or "updated"
  bool changed = true;
};
OrderedJson marketplace_result_to_json(const MarketplaceResult& result);

// "http://app-store-api.{domain}/api/public/workbuddy-marketplace/corvane-skills.zip".
std::string default_marketplace_url(std::string_view managed_domain);

// The source URL rule: trimmed, trailing "/" removed; "https://", or "http://" to a host that is
// the managed domain or ends with "." and it; the part before "?" ends with ".zip"; at most
// 2048 bytes; no control or white-space character.
Result<std::string> check_marketplace_url(std::string_view text, std::string_view managed_domain);
// CORVANE_WORKBUDDY_MARKETPLACE_URL or the default, under the rule above (built-in domain).
Result<std::string> workbuddy_marketplace_url();

// Trimmed, trailing "/" removed.
std::string normalize_marketplace_source(std::string_view text);

// The names of the command line's "plugin marketplace list" output, untrimmed.
Result<std::vector<std::string>> parse_workbuddy_marketplace_list(std::string_view output);

// The recorded source of `name` in {config_dir}/plugins/known_marketplaces.json (source.url,
// source.path or url, the first key present, when it is a string); nothing when the file, the
// entry or a string source is missing.
struct KnownMarketplace {
  bool present = false;               // the state file has an entry of that name
  std::optional<std::string> source;  // its recorded source
};
Result<KnownMarketplace> read_known_marketplaces(const std::filesystem::path& config_dir,
                                                 std::string_view name);

// The steps after the command layer's gate and generation check: source URL, command line,
// runtime and configuration folder (on the blocking pool), then the runs and the decision.
boost::asio::awaitable<Result<MarketplaceResult>> register_workbuddy_marketplace(WorkBuddyCliTimings timings);

}  // namespace corvane::client
