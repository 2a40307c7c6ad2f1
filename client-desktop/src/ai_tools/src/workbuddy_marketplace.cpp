/*
 * Registers one skill marketplace in WorkBuddy by driving its CLI. A blocking job first settles
 * the address, the CLI, the runtime and the configuration folder. The coroutine then lists the
 * known marketplaces, compares the list with WorkBuddy's state file and decides between add and
 * update. After running that command it lists again, and success is reported only if the name
 * appears. The first failing step ends the sequence with its error, and an existing entry with the
 * same name but another source is left alone.
 */
#include "ai_tools/workbuddy_marketplace.h"

#include <algorithm>

#include <fmt/format.h>

#include "ai_tools/managed_files.h"
#include "ai_tools/model_configs.h"
#include "app/blocking.h"
#include "app_config/runtime_config.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kUnsafeUrl = "WorkBuddy 市场地址不安全，已停止配置";
constexpr std::size_t kUrlLimit = 2048;
// The state file is WorkBuddy's; it is read whole, within the managed-file bound.
constexpr std::uint64_t kStateFileLimit = kManagedFileLimit;

bool is_forbidden_char(std::uint32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_whitespace(c);
}

// Accepts the domain itself or a name below it. For the domain "corp", "a.corp" passes because a
// dot precedes the match, while "mycorp" fails on the "y". An empty domain is refused at once,
// since every text ends with the empty string.
bool host_in_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// What the blocking part of the registration found.
struct Discovery {
  std::string source_url;
  WorkBuddyCliLocation location;
  fs::path node_path;
  fs::path config_dir;
};

// Runs inside a blocking job because it touches the disk and starts child processes. The cheap
// address check comes first, and the folder is created last, so an earlier failure leaves nothing
// behind. The runtime search needs the location found just before it.
Result<Discovery> discover(const WorkBuddyCliTimings& timings) {
  Discovery found;
  CORVANE_TRY(found.source_url, workbuddy_marketplace_url());
  CORVANE_TRY(found.location, find_workbuddy_cli());
  CORVANE_TRY(found.node_path, find_node_runtime(found.location, timings));
  CORVANE_TRY(found.config_dir, workbuddy_config_dir());
  if (auto created = platform::create_dir_all(found.config_dir); !created) {
    return Error(fmt::format("无法创建 WorkBuddy 配置目录：{}", created.error().message()));
  }
  return found;
}

struct Decision {
  std::vector<std::string> args;
  std::string action;
};

// Chooses the command from two views of the same name: the CLI's list and the state file. Listed
// with a matching source means update, and absent from both means add. Every other combination is
// an error, so an entry of unclear origin is not overwritten.
Result<Decision> decide(bool listed, const KnownMarketplace& known, const std::string& source_url) {
  const std::string name(kMarketplaceName);
  if (listed) {
    if (!known.present || !known.source) {
      return Error("WorkBuddy 已存在同名市场，但无法确认来源地址；为避免覆盖用户配置，已停止操作");
    }
    // Both sides are normalised, so "x.zip/" and "x.zip" count as the same source.
    if (normalize_marketplace_source(*known.source) != normalize_marketplace_source(source_url)) {
      return Error(fmt::format("WorkBuddy 已存在同名市场，但地址不同：{}。为避免覆盖用户配置，已停止操作",
                               sanitize_cli_output(*known.source)));
    }
    return Decision{{"plugin", "marketplace", "update", name}, "updated"};
  }
  // A local entry that WorkBuddy does not list (with or without a source) is left alone.
  if (known.present) return Error("WorkBuddy 市场索引与本地状态不一致，请先在 WorkBuddy 中检查市场设置");
  return Decision{{"plugin", "marketplace", "add", "--name", name, source_url}, "added"};
}

bool lists_marketplace(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), kMarketplaceName) != names.end();
}

}  // namespace

OrderedJson marketplace_result_to_json(const MarketplaceResult& result) {
  OrderedJson json;
  json["config_dir"] = result.config_dir;
  json["cli_path"] = result.cli_path;
  json["node_path"] = result.node_path;
  json["source_url"] = result.source_url;
  json["action"] = result.action;
  json["changed"] = result.changed;
  return json;
}

// The result uses plain http, so it passes check_marketplace_url only because its host lies below
// managed_domain. An empty domain is refused there.
std::string default_marketplace_url(std::string_view managed_domain) {
  return fmt::format("http://app-store-api.{}/api/public/workbuddy-marketplace/corvane-skills.zip",
                     managed_domain);
}

// Returns the normalised address or one fixed error that does not say which rule failed. Any host
// may be used over https, but plain http is limited to the managed domain. The scheme test is
// case-sensitive.
Result<std::string> check_marketplace_url(std::string_view text, std::string_view managed_domain) {
  const std::string url = normalize_marketplace_source(text);
  const Error unsafe{std::string(kUnsafeUrl)};
  if (url.empty() || url.size() > kUrlLimit || !is_valid_utf8(url)) return unsafe;
  if (!url.starts_with("https://")) {
    if (!url.starts_with("http://")) return unsafe;
    const std::string_view rest = std::string_view(url).substr(7);
    if (!host_in_domain(rest.substr(0, rest.find('/')), managed_domain)) return unsafe;
  }
  // The query is cut off first: "x.zip?v=2" passes, "x?f=.zip" does not.
  if (!std::string_view(url).substr(0, url.find('?')).ends_with(".zip")) return unsafe;
  // Normalising trims only the ends, so spaces and control characters inside the address have to
  // be found here.
  for (std::size_t offset = 0; offset < url.size();) {
    std::uint32_t c = 0;
    const std::size_t length = decode_utf8(url, offset, c);
    if (length == 0 || is_forbidden_char(c)) return unsafe;
    offset += length;
  }
  return url;
}

Result<std::string> workbuddy_marketplace_url() {
  const std::string_view domain = built_in_defaults().managed_domain;
  // An unset variable or one with invalid Unicode falls back to the default. A value that is set
  // but empty or refused is an error instead.
  auto configured = platform::get_env("CORVANE_WORKBUDDY_MARKETPLACE_URL");
  if (!configured || !is_valid_utf8(*configured))
    return check_marketplace_url(default_marketplace_url(domain), domain);
  return check_marketplace_url(*configured, domain);
}

std::string normalize_marketplace_source(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return std::string(trimmed);
}

// One element without a usable name fails the whole list. Skipping it could hide the marketplace
// and make decide choose add for something that exists. An empty array is a valid, empty list.
Result<std::vector<std::string>> parse_workbuddy_marketplace_list(std::string_view output) {
  auto parsed = parse_json_bounded(trim_unicode_whitespace(output));
  if (!parsed) return Error("WorkBuddy CLI 市场列表格式不兼容");
  if (!parsed->is_array()) return Error("WorkBuddy CLI 市场列表不是 JSON array");
  std::vector<std::string> names;
  for (const auto& element : *parsed) {
    const Json* name = nullptr;
    if (element.is_object()) {
      auto found = element.find("name");
      if (found != element.end()) name = &*found;
    }
    if (name == nullptr || !name->is_string() ||
        trim_unicode_whitespace(name->get_ref<const std::string&>()).empty()) {
      return Error("WorkBuddy CLI 市场列表缺少名称");
    }
    names.push_back(name->get<std::string>());
  }
  return names;
}

// Separates "no entry" from "an entry whose source is unknown", because decide treats them
// differently. A missing file, a root that is not an object and an entry that is not an object all
// count as no entry; broken JSON is an error.
Result<KnownMarketplace> read_known_marketplaces(const fs::path& config_dir, std::string_view name) {
  auto bytes =
      platform::read_file_bounded(config_dir / "plugins" / "known_marketplaces.json", kStateFileLimit);
  if (!bytes) {
    if (bytes.error().is_os(2) || bytes.error().is_os(3)) return KnownMarketplace{};
    return Error(fmt::format("无法读取 WorkBuddy 市场状态：{}", bytes.error().message()));
  }
  auto parsed = parse_json_bounded(*bytes);
  if (!parsed) return Error("WorkBuddy 市场状态文件不是合法 JSON");
  KnownMarketplace known;
  if (!parsed->is_object()) return known;
  auto entry = parsed->find(std::string(name));
  if (entry == parsed->end() || !entry->is_object()) return known;
  known.present = true;
  const Json* chosen = nullptr;
  if (auto source = entry->find("source"); source != entry->end() && source->is_object()) {
    // The order is source.url, then source.path, then the entry's own url. The choice goes by
    // presence, not type: a source.url that is not a string still wins and leaves the source
    // unset.
    if (auto url = source->find("url"); url != source->end()) {
      chosen = &*url;
    } else if (auto path = source->find("path"); path != source->end()) {
      chosen = &*path;
    }
  }
  if (chosen == nullptr) {
    if (auto url = entry->find("url"); url != entry->end()) chosen = &*url;
  }
  if (chosen != nullptr && chosen->is_string()) known.source = chosen->get<std::string>();
  return known;
}

asio::awaitable<Result<MarketplaceResult>> register_workbuddy_marketplace(WorkBuddyCliTimings timings) {
  auto job = [timings]() { return discover(timings); };
  auto call = start_blocking_with<Result<Discovery>>(std::move(job));
  const std::optional<std::chrono::steady_clock::time_point> no_deadline;
  BlockingOutcome<Result<Discovery>> outcome = co_await call.wait(no_deadline);
  // No value means the job itself did not finish; the next line handles a discovery that ran and
  // returned an error.
  if (!outcome.value) co_return Error(outcome.failure.value_or("unknown failure"));
  if (!*outcome.value) co_return outcome.value->error();
  const Discovery found = std::move(**outcome.value);

  const std::vector<std::string> list_args{"plugin", "marketplace", "list"};
  Result<std::string> listed_output =
      co_await run_workbuddy_cli(found.location, found.node_path, found.config_dir, list_args, timings);
  if (!listed_output) co_return listed_output.error();
  Result<std::vector<std::string>> names = parse_workbuddy_marketplace_list(*listed_output);
  if (!names) co_return names.error();

  // Read before the add or update command runs, so the decision rests on the state WorkBuddy had
  // beforehand.
  Result<KnownMarketplace> known = read_known_marketplaces(found.config_dir, kMarketplaceName);
  if (!known) co_return known.error();
  Result<Decision> decision = decide(lists_marketplace(*names), *known, found.source_url);
  if (!decision) co_return decision.error();

  Result<std::string> changed =
      co_await run_workbuddy_cli(found.location, found.node_path, found.config_dir, decision->args, timings);
  if (!changed) co_return changed.error();

  // A successful exit is not taken as proof; the name has to show up in a fresh list.
  Result<std::string> confirm_output =
      co_await run_workbuddy_cli(found.location, found.node_path, found.config_dir, list_args, timings);
  if (!confirm_output) co_return confirm_output.error();
  Result<std::vector<std::string>> confirmed = parse_workbuddy_marketplace_list(*confirm_output);
  if (!confirmed) co_return confirmed.error();
  if (!lists_marketplace(*confirmed))
    co_return Error("WorkBuddy CLI 未能确认集团 Skill 市场，配置结果不可信");

  MarketplaceResult result;
  result.config_dir = found.config_dir.string();
  result.cli_path = found.location.cli_path.string();
  result.node_path = found.node_path.string();
  result.source_url = found.source_url;
  result.action = decision->action;
  // Set for an update as well as an add, even if the update brought nothing new; action tells the
  // two apart.
  result.changed = true;
  co_return result;
}

}  // namespace corvane::client
