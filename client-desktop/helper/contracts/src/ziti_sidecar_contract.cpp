/*
 * Finds out which level of Unicode path support a sidecar program declares, by searching its bytes
 * without running it. A marker followed by digits gives the level; a file with no positive level
 * that names both import functions counts as level 1, and otherwise the level is 0. Inspection
 * checks the file's type and size first, then uses a process-wide cache and scans only on a miss.
 * The check of a bundled sidecar builds on this to enforce a minimum level and to prevent a
 * downgrade of the installed one.
 */
#include "helper_contracts/ziti_sidecar_contract.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/os_error.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=";
constexpr std::string_view kArgvImport = "CommandLineToArgvW";
constexpr std::string_view kWideImport = "WideCharToMultiByte";

// Size and modification time identify the file state that the capability was read from; a change
// in either makes the entry stale.
struct CacheEntry {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::uint32_t capability = 0;
};

struct SidecarCapabilityCache {
  std::mutex lock;
  std::map<fs::path, CacheEntry> entries;  // path::compare: component by component, case-sensitive
};

SidecarCapabilityCache& cache() {
  static SidecarCapabilityCache instance;
  return instance;
}

// Counts scans whose file was opened, so a test can tell a cache hit from a fresh read.
std::atomic<std::uint64_t> scans{0};

// The digits after the window's first marker: the value when the run is closed inside the
// window (or by the end of the file), nothing when there is no run, it overflows, or it reaches
// the window's end with more of the file to come.
struct MarkerDigits {
  std::optional<std::uint32_t> value;
  bool open_at_end = false;  // the run reached the window's end: decided by the next read
  std::uint64_t open_value = 0;
  bool open_overflow = false;
};

// Looks at the first marker in the window only. Digits that touch the window's end are not yet a
// value: "1" may be the start of "12", so they are handed back as open and the next read decides.
MarkerDigits first_marker_digits(std::string_view window) {
  MarkerDigits out;
  const auto at = window.find(kMarker);
  if (at == std::string_view::npos) return out;
  std::size_t i = at + kMarker.size();
  if (i >= window.size()) {
    out.open_at_end = true;  // no digit seen yet; nothing to count at end of file
    return out;
  }
  std::uint64_t value = 0;
  bool overflow = false;
  std::size_t digits = 0;
  for (; i < window.size() && window[i] >= '0' && window[i] <= '9'; ++i, ++digits) {
    if (!overflow) {
      value = value * 10 + static_cast<std::uint64_t>(window[i] - '0');
      // 4294967295 still fits and 4294967296 does not. Once set, the flag stops the sum, so a long
      // run of digits cannot wrap the 64-bit value, yet the loop still walks to the run's end.
      if (value > 0xFFFFFFFFull) overflow = true;
    }
  }
  if (digits == 0) return out;
  if (i == window.size()) {
    out.open_at_end = true;
    out.open_value = value;
    out.open_overflow = overflow;
    return out;
  }
  if (!overflow) out.value = static_cast<std::uint32_t>(value);
  return out;
}

// Reads the file window by window and keeps the highest level found. The tail of each window is
// moved to the front of the next, so text that straddles two reads can still be matched.
Result<std::uint32_t> scan(const fs::path& path) {
  auto read_error = [&](const Error& e) {
    return Error("read Ziti sidecar " + path.string() + ": " + e.message());
  };
  auto file = platform::File::open(path, platform::OpenOptions::for_read());
  if (!file) return read_error(file.error());
  scans.fetch_add(1);
  std::vector<char> buffer(kSidecarScanWindow);
  std::size_t carried = 0;
  std::uint32_t capability = 0;
  bool argv_import = false;
  bool wide_import = false;
  std::optional<std::uint64_t> pending;  // a run of digits that reached the previous window's end
  for (;;) {
    auto got = file->read(std::span<char>(buffer.data() + carried, buffer.size() - carried));
    // A broken pipe is treated as the end of the file; other read errors fail the scan.
    if (!got && !got.error().is_os(platform::os_error::kBrokenPipe)) return read_error(got.error());
    const std::size_t n = got ? *got : 0;
    if (n == 0) {
      // The end of the file closes a run that reached the last window's end.
      if (pending) capability = std::max(capability, static_cast<std::uint32_t>(*pending));
      if (argv_import && wide_import && capability == 0) capability = 1;
      break;
    }
    // More bytes have arrived, so the open run is judged afresh from the carried tail instead of
    // being accepted as it stood.
    pending.reset();
    const std::string_view window(buffer.data(), carried + n);
    if (!argv_import) argv_import = window.find(kArgvImport) != std::string_view::npos;
    if (!wide_import) wide_import = window.find(kWideImport) != std::string_view::npos;
    const MarkerDigits digits = first_marker_digits(window);
    if (digits.value) capability = std::max(capability, *digits.value);
    // An overflowed run is not kept, and neither is a marker without digits or with the value 0,
    // as neither could raise the level.
    if (digits.open_at_end && digits.open_value > 0 && !digits.open_overflow) pending = digits.open_value;
    // Stops early once both imports and a positive level are known; markers further on are then
    // not read.
    if (argv_import && wide_import && capability != 0) break;
    // A first short read may hold fewer bytes than the carry size, so the smaller of the two is
    // kept. The ranges can overlap, which is why memmove is used.
    const std::size_t keep = std::min(kSidecarScanCarry, window.size());
    std::memmove(buffer.data(), buffer.data() + window.size() - keep, keep);
    carried = keep;
  }
  (void)file->close();
  return capability;
}

}  // namespace

Result<std::uint32_t> inspect_ziti_sidecar(const fs::path& path) {
  auto metadata = platform::file_metadata(path);
  if (!metadata) return Error("inspect Ziti sidecar " + path.string() + ": " + metadata.error().message());
  auto own = platform::link_metadata(path);
  // The link check needs its own query, because the first one can describe the target of a link
  // instead of the link.
  if (metadata->type != platform::FileType::regular || (own && own->type == platform::FileType::symlink)) {
    return Error("Ziti sidecar is not a regular file: " + path.string());
  }
  if (metadata->size > kSidecarSizeLimit) {
    return Error("Ziti sidecar exceeds " + std::to_string(kSidecarSizeLimit) + " bytes: " + path.string());
  }
  {
    // The lock is released before the scan, so a slow read does not hold up other callers. Two
    // threads may then scan the same file, and the later result replaces the earlier one.
    std::lock_guard guard(cache().lock);
    auto found = cache().entries.find(path);
    if (found != cache().entries.end() && found->second.size == metadata->size &&
        found->second.modified == metadata->modified) {
      return found->second.capability;
    }
  }
  CORVANE_TRY(std::uint32_t capability, scan(path));
  std::lock_guard guard(cache().lock);
  // Stored under the size and time read before the scan: if either changed while the file was
  // being read, the next call misses and scans again.
  cache().entries[path] = CacheEntry{metadata->size, metadata->modified, capability};
  return capability;
}

// Returns the bundled level. An installed file of an equal or lower level passes, but one that
// cannot be inspected makes the whole check fail.
Result<std::uint32_t> check_bundled_sidecar(const fs::path& bundled, const fs::path& installed) {
  CORVANE_TRY(std::uint32_t level, inspect_ziti_sidecar(bundled));
  if (level < kRequiredSidecarCapability) {
    return Error("Ziti sidecar lacks required Windows Unicode path capability " +
                 std::to_string(kRequiredSidecarCapability) + ": " + bundled.string() +
                 "; repair or upgrade Corvane Zuro");
  }
  auto metadata = platform::file_metadata(installed);
  // Nothing readable is installed there, or a folder is in the way, so there is no level to
  // compare with.
  if (!metadata || metadata->type == platform::FileType::directory) return level;
  CORVANE_TRY(std::uint32_t installed_level, inspect_ziti_sidecar(installed));
  if (installed_level > level) {
    return Error("refusing to downgrade installed Ziti Unicode path capability " +
                 std::to_string(installed_level) + " to bundled capability " + std::to_string(level));
  }
  return level;
}

std::uint64_t sidecar_scan_count_for_testing() {
  return scans.load();
}

}  // namespace corvane::helper
