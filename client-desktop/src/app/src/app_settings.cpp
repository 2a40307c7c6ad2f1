/*
 * Turns a provisioning address and a managed domain into a normalised AppSettings value, keeps it
 * in a mutex-guarded cell and writes it to the app data folder as JSON. Loading passes the file's
 * text through parse_app_settings and then validate_app_settings, and falls back to the defaults
 * when either refuses it. An update validates first, then saves, then replaces the value in the
 * cell. The update_app_settings overloads do all of this under a separate operation lock, which
 * they take before the cell's own lock.
 */
#include "app/app_settings.h"

#include "app/address_syntax.h"
#include "base/json.h"
#include "base/utf8.h"
#include "files/app_data_dir.h"

namespace corvane::client {
namespace {

constexpr std::string_view kAddressEmpty = "VPN 服务地址不能为空";
constexpr std::string_view kAddressMalformed = "VPN 服务地址格式不正确，需包含 http:// 或 https://";
constexpr std::string_view kAddressScheme = "VPN 服务地址仅支持有效的 http:// 或 https:// 地址";
constexpr std::string_view kAddressCredentials = "VPN 服务地址不能包含账号或密码";
constexpr std::string_view kAddressQuery = "VPN 服务地址不能包含查询参数或片段";
constexpr std::string_view kDomainEmpty = "管理域名不能为空";
constexpr std::string_view kDomainInvalid = "管理域名格式无效，请检查空标签、连字符位置和长度";

// Both limits count bytes and follow DNS: 253 for the whole name with its dots, 63 for one label
// between dots.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

std::string_view trim_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string_view trim_both(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  return trim_trailing(text, c);
}

// Lower case as the Unicode case mapping gives it, as far as the domain rule can tell: ASCII
// letters, and the Kelvin sign, whose lower case is the ASCII "k". Every other letter beyond
// ASCII fails the label rule whatever its case.
std::string to_lower_domain(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(text, i, code_point);
    // Bytes that do not decode are copied one at a time, so i still advances and the loop ends.
    if (length == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // U+212A takes three UTF-8 bytes and becomes one here, so the length limits have to be applied
    // to the lowered text, as validate_app_settings does.
    if (code_point == 0x212A) {
      out.push_back('k');
    } else if (length == 1 && code_point >= 'A' && code_point <= 'Z') {
      out.push_back(static_cast<char>(code_point - 'A' + 'a'));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

// A label has 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end: "a-1"
// passes, "-a" and "a-" fail. The empty check must come first because front() and back() need at
// least one character.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(label.front()) && alnum(label.back());
}

// Cuts the name at each dot and checks the pieces. In "a..b" the first label is "a" and the search
// from index 2 finds the second dot at once, so the middle label is empty and the name is refused.
// A name without a dot is a single label and can pass.
bool valid_domain(std::string_view domain) {
  if (domain.size() > kMaxDomainBytes) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    if (!valid_label(
            domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size, which substr still allows; the label is then
    // empty and the next round refuses the name.
    start = dot + 1;
  }
}

}  // namespace

SettingsCell make_settings_cell(AppSettings settings) {
  return std::make_shared<PoisonableMutex<AppSettings>>(std::move(settings));
}

Result<AppSettings> validate_app_settings(const AppSettings& settings) {
  std::string_view address = trim_trailing(trim_unicode_whitespace(settings.provision_api_url), '/');
  // An address made only of slashes and whitespace is empty by now and gets this message instead
  // of the one for a malformed address.
  if (address.empty()) return Error(std::string(kAddressEmpty));
  auto parts = parse_address(address);
  if (!parts) return Error(std::string(kAddressMalformed));
  std::size_t separator = address.find("://");
  bool slash_after_separator =
      separator != std::string_view::npos && separator + 3 < address.size() && address[separator + 3] == '/';
  if ((parts->scheme != "http" && parts->scheme != "https") || !parts->has_host || slash_after_separator) {
    return Error(std::string(kAddressScheme));
  }
  if (parts->has_credentials) return Error(std::string(kAddressCredentials));
  if (parts->has_query || parts->has_fragment) return Error(std::string(kAddressQuery));

  std::string domain = to_lower_domain(trim_both(trim_unicode_whitespace(settings.managed_domain), '.'));
  if (domain.empty()) return Error(std::string(kDomainEmpty));
  if (!valid_domain(domain)) return Error(std::string(kDomainInvalid));
  return AppSettings{std::string(address), std::move(domain)};
}

// The keys must stay the same as those parse_app_settings looks up, or a saved file could not be
// loaded again.
std::string serialize_app_settings(const AppSettings& settings) {
  OrderedJson json;
  json["provision_api_url"] = settings.provision_api_url;
  json["managed_domain"] = settings.managed_domain;
  return to_compact_json(json);
}

// Accepts an object with both named members, or an array of exactly two strings with the address
// first. Only the shape and the types are checked here; the rules for the content are in
// validate_app_settings.
Result<AppSettings> parse_app_settings(std::string_view text) {
  CORVANE_TRY(OrderedJson json, parse_json_strict(text));
  if (json.is_array()) {
    if (json.size() != 2)
      return Error("invalid length " + std::to_string(json.size()) + ", expected 2 elements");
    CORVANE_TRY(std::string address, json_as_string(json[0]));
    CORVANE_TRY(std::string domain, json_as_string(json[1]));
    return AppSettings{std::move(address), std::move(domain)};
  }
  if (!json.is_object()) return json_invalid_type(json, "struct AppSettings");
  // A missing member gives an error that names it; members with other names are not looked at.
  auto field = [&](const char* name) -> Result<std::string> {
    auto it = json.find(name);
    if (it == json.end()) return Error(std::string("missing field `") + name + "`");
    return json_as_string(*it);
  };
  CORVANE_TRY(std::string address, field("provision_api_url"));
  CORVANE_TRY(std::string domain, field("managed_domain"));
  return AppSettings{std::move(address), std::move(domain)};
}

Status save_app_settings_file(const AppSettings& settings) {
  return write_app_data_file(kAppSettingsFileName, serialize_app_settings(settings));
}

// Does not report errors: without file text, or with text that does not parse or validate, the
// defaults stand as they were given. The file counts as a whole, so one bad field discards the
// other one too.
LoadedAppSettings resolve_app_settings(const AppSettings& defaults,
                                       const std::optional<std::string>& file_text,
                                       std::string_view production_url, std::string_view test_url) {
  LoadedAppSettings loaded{defaults, std::nullopt};
  if (file_text) {
    auto parsed = parse_app_settings(*file_text);
    if (parsed) {
      if (auto valid = validate_app_settings(*parsed)) loaded.settings = std::move(*valid);
    }
  }
  // Migrates only if the defaults use the production address while the loaded settings still hold
  // the test address. The address alone is replaced, the domain stays, and the new JSON is
  // returned for the caller to write. Slashes are trimmed only on the settings' side, so both URL
  // arguments must come without a trailing slash to match.
  if (trim_trailing(defaults.provision_api_url, '/') == production_url &&
      trim_trailing(loaded.settings.provision_api_url, '/') == test_url) {
    loaded.settings.provision_api_url = defaults.provision_api_url;
    loaded.legacy_migration = serialize_app_settings(loaded.settings);
  }
  return loaded;
}

LoadedAppSettings load_app_settings(const AppSettings& defaults, std::string_view production_url,
                                    std::string_view test_url) {
  // A failed read and an absent file are treated alike: text stays empty and the defaults apply.
  std::optional<std::string> text;
  if (auto read = read_app_data_file(kAppSettingsFileName); read && read->has_value())
    text = std::move(**read);
  return resolve_app_settings(defaults, text, production_url, test_url);
}

Status migrate_legacy_app_settings(std::string_view json_text) {
  return write_app_data_file(kAppSettingsFileName, json_text);
}

// Hands out a copy made under the lock, so the caller keeps no reference into the cell.
Result<AppSettings> read_app_settings(const SettingsCell& cell) {
  auto guard = cell->lock();
  if (!guard) return std::move(guard).error().context("Settings lock poisoned");
  return **guard;
}

namespace {

// Validate, write, then swap; the caller holds the settings operation lock.
Result<AppSettings> store_app_settings(const SettingsCell& cell, const AppSettings& wanted,
                                       const SettingsSaver& save) {
  // A value that fails validation or cannot be saved returns before the cell is touched, so the
  // value in memory stays as it was. The saver runs before the cell is locked, which keeps readers
  // from waiting for it.
  CORVANE_TRY(AppSettings valid, validate_app_settings(wanted));
  CORVANE_TRY_STATUS(save(valid));
  auto guard = cell->lock();
  if (!guard) return std::move(guard).error().context("Lock poisoned");
  **guard = valid;
  return valid;
}

}  // namespace

// The operation lock spans validation, save and swap, so two updates cannot leave the file with
// one value and the cell with the other.
Result<AppSettings> update_app_settings(SettingsOperationLock& operation_lock, const SettingsCell& cell,
                                        const AppSettings& wanted, const SettingsSaver& save) {
  auto operation = operation_lock.lock();
  if (!operation) return std::move(operation).error().context("Settings operation lock poisoned");
  return store_app_settings(cell, wanted, save);
}

// Builds the new value from the current one inside the operation lock, so no other update through
// this lock can slip in between the read and the write and be overwritten. The cell itself is not
// locked while candidate runs.
Result<AppSettings> update_app_settings(
    SettingsOperationLock& operation_lock, const SettingsCell& cell,
    const std::function<Result<AppSettings>(const AppSettings&)>& candidate, const SettingsSaver& save) {
  auto operation = operation_lock.lock();
  if (!operation) return std::move(operation).error().context("Settings operation lock poisoned");
  CORVANE_TRY(AppSettings current, read_app_settings(cell));
  CORVANE_TRY(AppSettings wanted, candidate(current));
  return store_app_settings(cell, wanted, save);
}

}  // namespace corvane::client
