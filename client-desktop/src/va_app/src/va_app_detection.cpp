/*
 * Locates an installed desktop program, reads its version and reports whether it is ready for use.
 * build_cv_buddy_status runs the steps in order: the executable search, the version read from the
 * path it found, then the profile package check. The search collects paths from the registry's
 * uninstall entries first and from well-known folders after them, and the first one that proves to
 * be a regular file wins. A failed search or version read leaves a field empty in the status,
 * whereas an error from the profile package ends the whole inspection.
 */
#include "va_app/va_app_detection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "app/timed_read.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "platform/canonical_path.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/version_resource.h"
#include "va_app/va_app_settings.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using platform::RegistryKey;
using platform::RegistryRoot;
using platform::RegistryView;

constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Bounds both the sort and the number of subkeys opened for one root and view. Names beyond it, in
// the order they were listed, are ignored.
constexpr std::size_t kMaxUninstallEntries = 4096;
// Compared with the whole DisplayName, so an entry such as "va-vozez 1.2" does not match.
constexpr std::array<std::string_view, 3> kDisplayNames{"va-vozez", "Corvane Harness",
                                                        "RidaVero Harness Desktop"};
constexpr std::array<std::string_view, 3> kFolderVariables{"LOCALAPPDATA", "ProgramFiles", "ProgramW6432"};
constexpr std::array<std::string_view, 2> kInstallFolderNames{"VA-vozez", "Corvane Harness"};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return ascii_lowercase(a) == ascii_lowercase(b);
}

std::string_view trim(std::string_view text) {
  return trim_unicode_whitespace(text);
}

// A decimal 32-bit signed integer, optionally signed; a sign alone is not a number.
bool is_icon_index(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    // The digits were parsed without their sign, so the negative limit is one larger:
    // "-2147483648" passes while "-2147483649" and "+2147483648" do not. Longer digit runs that
    // overflow 64 bits were already refused by from_chars.
    return negative ? value <= 2147483648LL : value <= 2147483647LL;
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= 2147483647LL;
}

// The path text without a surrounding pair of double quotes (at least 3 characters in all), or
// nothing when it is quoted wrongly.
std::optional<std::string_view> unquote(std::string_view text) {
  if (text.empty() || text.front() != '"') return text;
  // Refuses a lone quote, an empty pair and a missing closing quote. The result is a view into the
  // argument, so the caller's string must outlive it.
  if (text.size() < 3 || text.back() != '"') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

// Run after unquoting, so a quote still present here is a stray one and refuses the text. An
// embedded NUL would cut the path short wherever it is handed on as a C string.
bool usable_path_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && text.find('"') == std::string_view::npos &&
         platform::is_absolute_path_text(text);
}

// Accepts both separators. Text that ends in one gives an empty component, which then matches no
// program name.
std::string_view final_component(std::string_view text) {
  const auto cut = text.find_last_of("\\/");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// A value of another registry type is treated like a missing one, so callers have a single
// "nothing usable" case.
std::optional<std::string> string_value(const RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  if (!value) return std::nullopt;
  if (value->type != platform::RegistryType::string && value->type != platform::RegistryType::expand_string) {
    return std::nullopt;
  }
  return value->text;
}

// InstallLocation names a folder, hence the appended program name. Whether that file exists is
// left to find_cv_buddy_executable.
std::optional<fs::path> install_location_candidate(const RegistryKey& entry) {
  auto value = string_value(entry, "InstallLocation");
  if (!value) return std::nullopt;
  auto text = unquote(trim(*value));
  if (!text || text->empty() || !usable_path_text(*text)) return std::nullopt;
  return platform::host_path(*text) / std::string(kCvBuddyMainProgram);
}

std::optional<fs::path> display_icon_candidate(const RegistryKey& entry) {
  auto value = string_value(entry, "DisplayIcon");
  if (!value) return std::nullopt;
  std::string_view text = trim(*value);
  std::string_view path;
  if (!text.empty() && text.front() == '"') {
    // For "C:\A\x.exe",-1 with its quotes, the closing quote is at position 11, so the path is the
    // 10 characters after the first quote and the rest is ",-1". Anything after the quote other
    // than a comma and an index refuses the value.
    const auto close = text.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    path = text.substr(1, close - 1);
    std::string_view rest = trim(text.substr(close + 1));
    if (!rest.empty() && (rest.front() != ',' || !is_icon_index(rest.substr(1)))) return std::nullopt;
  } else {
    // Folder names may contain commas, so only the last one is considered, and only when an index
    // follows it. C:\A\x.exe,0 loses ",0", while C:\A,B\x.exe stays whole because "B\x.exe" is not
    // an index.
    const auto comma = text.rfind(',');
    path = (comma != std::string_view::npos && is_icon_index(text.substr(comma + 1))) ? text.substr(0, comma)
                                                                                      : text;
  }
  auto unquoted = unquote(trim(path));
  if (!unquoted || !usable_path_text(*unquoted)) return std::nullopt;
  // An entry's icon can come from some other file, such as an uninstaller, so only a path to the
  // main program itself counts.
  if (!equals_ignoring_ascii_case(final_component(*unquoted), kCvBuddyMainProgram)) return std::nullopt;
  return platform::host_path(*unquoted);
}

// Appends to the shared candidate list. Whatever cannot be opened or read is skipped, so one bad
// entry does not hide the others.
void add_registry_candidates(RegistryRoot root, RegistryView view, std::vector<fs::path>& candidates) {
  auto uninstall = RegistryKey::open(root, kUninstallKey, view);
  if (!uninstall) return;
  auto names = uninstall->subkey_names();
  if (!names) return;
  if (names->size() > kMaxUninstallEntries) names->resize(kMaxUninstallEntries);
  // The first usable candidate wins, so sorting the kept names makes the choice independent of the
  // order in which the registry listed them.
  std::stable_sort(names->begin(), names->end());  // byte order of the UTF-8 texts
  for (const auto& name : *names) {
    auto entry = uninstall->open_subkey(name);
    if (!entry) continue;
    auto display_name = string_value(*entry, "DisplayName");
    if (!display_name) continue;
    const bool matches = std::any_of(
        kDisplayNames.begin(), kDisplayNames.end(),
        [&](std::string_view wanted) { return equals_ignoring_ascii_case(*display_name, wanted); });
    if (!matches) continue;
    // One entry can supply two candidates, with the install folder ranked ahead of the icon path.
    if (auto candidate = install_location_candidate(*entry)) candidates.push_back(std::move(*candidate));
    if (auto candidate = display_icon_candidate(*entry)) candidates.push_back(std::move(*candidate));
  }
}

std::vector<fs::path> executable_candidates() {
  std::vector<fs::path> candidates;
  // The order is the ranking: the current user's entries come before the machine's, and within
  // each root the 64-bit view comes before the 32-bit one.
  for (RegistryRoot root : {RegistryRoot::current_user, RegistryRoot::local_machine}) {
    for (RegistryView view : {RegistryView::view_64, RegistryView::view_32}) {
      add_registry_candidates(root, view, candidates);
    }
  }
  for (std::string_view variable : kFolderVariables) {
    auto value = platform::get_env(variable);
    if (!value || value->empty()) continue;
    const fs::path folder = platform::host_path(*value);
    // Each variable that is set adds four guesses, two names each directly in the folder and under
    // "Programs", so three variables give at most 12.
    for (std::string_view name : kInstallFolderNames) {
      candidates.push_back(folder / std::string(name) / std::string(kCvBuddyMainProgram));
      candidates.push_back(folder / "Programs" / std::string(name) / std::string(kCvBuddyMainProgram));
    }
  }
  std::vector<fs::path> unique;
  for (auto& candidate : candidates) {
    // Normalising works on the text alone, without touching the disk, so that spellings such as
    // A\.\B and A\B count as one. The first occurrence keeps its rank.
    const auto normal = candidate.lexically_normal();
    if (std::find(unique.begin(), unique.end(), normal) == unique.end()) unique.push_back(normal);
  }
  return unique;
}

// Reads a little-endian word whatever the host's byte order: bytes 02 00 01 00 give 0x00010002.
// The caller must make sure that the block holds at least index * 4 + 4 bytes.
std::uint32_t dword_at(std::span<const char> block, std::size_t index) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(block[index * 4 + i]);
  return value;
}

bool is_decimal_run(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<fs::path> find_cv_buddy_executable() {
  for (const auto& candidate : executable_candidates()) {
    auto meta = platform::link_metadata(candidate);
    // A candidate that is missing, is not a regular file or cannot be resolved below only moves
    // the search on to the next.
    if (!meta || meta->type != platform::FileType::regular) continue;
    auto canonical = platform::canonical_path(candidate);
    if (canonical) return *canonical;
  }
  return std::nullopt;
}

std::optional<std::string> read_cv_buddy_version(const fs::path& program) {
  auto size = platform::file_version_info_size(program);
  if (!size || *size == 0 || *size > kCvBuddyVersionResourceLimit) return std::nullopt;
  std::vector<char> buffer(*size, '\0');
  if (!platform::read_file_version_info(program, buffer)) return std::nullopt;
  auto root = platform::query_version_root_block(buffer);
  if (!root || root->size() < platform::kFixedFileInfoSize) return std::nullopt;
  if (dword_at(*root, 0) != platform::kFixedFileInfoSignature) return std::nullopt;
  // Words 4 and 5 of the fixed block hold the product version, two 16-bit numbers in each.
  // 0x00010002 and 0x00030004 give "1.2.3"; the fourth number is dropped.
  const std::uint32_t product_ms = dword_at(*root, 4);
  const std::uint32_t product_ls = dword_at(*root, 5);
  return std::to_string(product_ms >> 16) + "." + std::to_string(product_ms & 0xffff) + "." +
         std::to_string(product_ls >> 16);
}

std::optional<CvBuddyVersion> parse_cv_buddy_version(std::string_view text) {
  text = trim(text);
  // Drops a pre-release or build suffix, so "1.2.3-beta" compares equal to "1.2.3". Without a
  // suffix, find_first_of gives npos and the text stays whole.
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (!is_decimal_run(piece)) return std::nullopt;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), numbers[i]);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (dot == std::string_view::npos) {
      if (i + 1 < numbers.size()) return std::nullopt;
      text = {};
    } else {
      text.remove_prefix(dot + 1);
    }
  }
  return CvBuddyVersion{numbers[0], numbers[1], numbers[2]};
}

Result<CvBuddyStatus> build_cv_buddy_status() {
  CvBuddyStatus status;
  status.supported = true;
  const auto program = find_cv_buddy_executable();
  status.installed = program.has_value();
  if (program) status.version = read_cv_buddy_version(*program);
  status.minimum_supported_version = std::string(kCvBuddyMinimumVersion);
  const auto minimum = parse_cv_buddy_version(kCvBuddyMinimumVersion);
  const auto version = status.version ? parse_cv_buddy_version(*status.version) : std::nullopt;
  // An unreadable or unparsable version counts as unsupported, while installed stays true.
  // install_cv_buddy relies on that difference.
  status.version_supported = version && minimum && *version >= *minimum;
  CORVANE_TRY(auto package, cv_buddy_profile_package_path());
  CORVANE_TRY(auto state, inspect_cv_buddy_profile_package(package));
  status.profile_state = std::string(cv_buddy_profile_state_text(state));
  status.profile_ready = state == CvBuddyProfileState::ready;
  status.ready = status.installed && status.version_supported && status.profile_ready;
  status.can_auto_install = true;
  status.store_url = va_app_store_page_url(va_app_settings());
  return status;
}

boost::asio::awaitable<Result<CvBuddyStatus>> inspect_cv_buddy_install() {
  return timed_read<CvBuddyStatus>(timed_reads::kVaVozezInspection, build_cv_buddy_status);
}

}  // namespace corvane::client
