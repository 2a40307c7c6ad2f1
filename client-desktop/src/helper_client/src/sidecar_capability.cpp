/*
 * Finds out which Windows Unicode path capability a Ziti sidecar program declares, by searching
 * its bytes for a marker text followed by a decimal number. The check compares the candidate with
 * an installed sidecar and refuses a candidate without the capability or with a lower level than
 * the installed one.
 */
#include "helper_client/sidecar_capability.h"

#include <string_view>

#include "platform/file_system.h"

namespace corvane::client {
namespace {

constexpr std::string_view kMarker = "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=";

}  // namespace

Result<std::uint32_t> inspect_ziti_sidecar(const std::filesystem::path& path) {
  auto metadata = platform::file_metadata(path);
  if (!metadata) return Error("inspect Ziti sidecar " + path.string() + ": " + metadata.error().message());
  if (metadata->type != platform::FileType::regular) return Error("Ziti sidecar is not a regular file: " + path.string());
  // The size is checked before the read to give a clear error, and the read has the same bound in
  // case the file grows in between.
  if (metadata->size > kSidecarSizeLimit) {
    return Error("Ziti sidecar exceeds " + std::to_string(kSidecarSizeLimit) + " bytes: " + path.string());
  }
  auto bytes = platform::read_file_bounded(path, kSidecarSizeLimit);
  if (!bytes) return Error("read Ziti sidecar " + path.string() + ": " + bytes.error().message());
  std::uint32_t level = 0;
  // The marker may occur several times; the highest valid level wins, and no valid marker gives 0.
  for (auto at = bytes->find(kMarker); at != std::string::npos; at = bytes->find(kMarker, at + 1)) {
    std::uint64_t value = 0;
    std::size_t i = at + kMarker.size();
    bool digits = false;
    for (; i < bytes->size() && (*bytes)[i] >= '0' && (*bytes)[i] <= '9'; ++i) {
      digits = true;
      value = value * 10 + static_cast<std::uint64_t>((*bytes)[i] - '0');
      // Stops while the value still fits 64 bits. The value then stays above the 32-bit limit, so
      // the check below drops this marker.
      if (value > 0xFFFFFFFFull) break;
    }
    if (digits && value <= 0xFFFFFFFFull && value > level) level = static_cast<std::uint32_t>(value);
  }
  return level;
}

Result<std::uint32_t> check_sidecar_unicode_capability(const std::filesystem::path& candidate,
                                                       const std::filesystem::path& installed) {
  CORVANE_TRY(std::uint32_t level, inspect_ziti_sidecar(candidate));
  if (level == 0) {
    return Error("Ziti sidecar lacks required Windows Unicode path capability 1: " + candidate.string() +
                 "; repair or upgrade Corvane Zuro");
  }
  auto metadata = platform::file_metadata(installed);
  // Without a regular file at the installed path there is nothing to downgrade, so the candidate's
  // level stands.
  if (!metadata || metadata->type != platform::FileType::regular) return level;
  CORVANE_TRY(std::uint32_t installed_level, inspect_ziti_sidecar(installed));
  if (installed_level > level) {
    return Error("refusing to downgrade installed Ziti Unicode path capability " + std::to_string(installed_level) +
                 " to bundled capability " + std::to_string(level));
  }
  return level;
}

}  // namespace corvane::client
