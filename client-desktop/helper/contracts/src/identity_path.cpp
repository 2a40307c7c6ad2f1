#include "helper_contracts/identity_path.h"

#include <array>
#include <string>

#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/path_text.h"

namespace corvane::helper {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kManagedIdentitySuffixes = {
    "/Library/Application Support/ai.corvane.vpn/ziti-identity.json",
    "/AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi",
    "/AppData/Roaming/ai.corvane.vpn/ziti-identity.json",
    "/AppData/Local/ai.corvane.vpn/runtime/ziti-identity.runtime.json",
    "/AppData/Local/ai.corvane.vpn/ziti-identity.json",
};

Error unmanaged() {
  return Error(std::string(kUnmanagedIdentityPath));
}

// A path text in the system's canonical form ("\\?\C:\..." or "\\?\UNC\server\...") in its plain
// form, which lexical normalisation leaves intact (it would fold the prefix's "\\?").
std::string plain_path_text(std::string_view path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\") && path.size() >= 6 && path[5] == ':') return std::string(path.substr(4));
  return std::string(path);
}

}  // namespace

bool is_managed_identity_path(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  for (std::string_view suffix : kManagedIdentitySuffixes) {
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

bool path_is_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

Result<fs::path> validate_identity_path(std::string_view path, const fs::path& client_profile) {
  if (!platform::is_absolute_path_text(path)) return Error("identity path must be absolute");
  // Containment as written, before the helper resolves anything with its own rights: a path
  // outside the profile gets the same answer whether it exists or not.
  // The profile may be spelt as the client knows it or in its canonical form, which is the form
  // of a path this check accepted before (on Windows "\\?\C:\..."): a start request accepted
  // here is checked again, as resolved, before every launch.
  const fs::path written = platform::host_path(plain_path_text(path)).lexically_normal();
  if (client_profile.empty() || !is_managed_identity_path(platform::path_text(written))) return unmanaged();
  auto profile = platform::canonical_path(client_profile);
  if (!profile) return unmanaged();
  if (!path_is_inside(written, client_profile.lexically_normal()) &&
      !path_is_inside(written, profile->lexically_normal()))
    return unmanaged();
  auto canonical = platform::canonical_path(written);
  if (!canonical) {
    // Missing: said so only when the folder it would be in is the client's and nothing (such as
    // a dangling link) is there, so a link cannot turn this into a probe of another folder.
    auto folder = platform::canonical_path(written.parent_path());
    if (!folder || !path_is_inside(*folder, *profile) ||
        platform::link_metadata(*folder / written.filename()))
      return unmanaged();
    return Error("identity file is unavailable: " + canonical.error().message());
  }
  // Resolved, it must still be the client's: a link inside the profile may point anywhere.
  if (!path_is_inside(*canonical, *profile)) return unmanaged();
  if (!is_managed_identity_path(platform::path_text(*canonical))) return unmanaged();
  auto metadata = platform::link_metadata(*canonical);
  if (!metadata || metadata->type != platform::FileType::regular) return unmanaged();
  return *canonical;
}

}  // namespace corvane::helper
