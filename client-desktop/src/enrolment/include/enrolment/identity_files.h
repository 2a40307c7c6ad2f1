// The device's overlay identity on disk, private to the signed-in user:
//   ziti-identity.dpapi         the protected identity (data folder), the one permanent copy
//   ziti-identity.json          the plaintext the tunnel program writes while enrolling (or a
//                               legacy copy), converted and deleted
//   ott.jwt                     the one-time enrolment token, beside ziti-identity.json, only
//                               while an enrolment runs
//   ziti-identity.runtime.json  the runtime copy in LOCALAPPDATA\ai.corvane.vpn\runtime (or a
//                               second ai.corvane.vpn folder in the data folder without
//                               LOCALAPPDATA), rewritten before every tunnel start
//
// Every operation blocks; callers run them on the blocking pool and serialise the ones that
// change the identity behind the identity-store operation gate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/timed_read.h"
#include "base/result.h"
#include "platform/process.h"

namespace corvane::client {

inline constexpr std::string_view kProtectedIdentityName = "ziti-identity.dpapi";
inline constexpr std::string_view kPlaintextIdentityName = "ziti-identity.json";
inline constexpr std::string_view kOttJwtName = "ott.jwt";
inline constexpr std::string_view kRuntimeIdentityName = "ziti-identity.runtime.json";
inline constexpr std::uint64_t kMaxIdentityBytes = 4194304;
inline constexpr std::uint64_t kMaxProtectedIdentityBytes = 4259840;

std::filesystem::path protected_identity_path();
Result<std::string> protected_identity_path_text();
Result<std::filesystem::path> runtime_identity_path();

// "enrolled identity is empty", "enrolled identity exceeds 4194304 bytes", "enrolled identity is
// not valid JSON", "enrolled identity JSON must be an object".
Status validate_identity_json(std::string_view bytes);
// The identity file the tunnel program wrote: a regular file, validated. Also "open enrolled
// identity: {e}", "inspect enrolled identity: {e}", "enrolled identity is not a regular file",
// "read enrolled identity: {e}".
Result<std::string> read_enrolled_identity(const std::filesystem::path& path);

// Deletes ott.jwt when dropped (errors ignored).
class OttJwtGuard {
 public:
  OttJwtGuard() = default;
  explicit OttJwtGuard(std::filesystem::path path) : path_(std::move(path)) {}
  OttJwtGuard(OttJwtGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  OttJwtGuard& operator=(OttJwtGuard&& other) noexcept;
  OttJwtGuard(const OttJwtGuard&) = delete;
  ~OttJwtGuard();
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Gives up the deletion; returns the path it would have deleted.
  std::optional<std::filesystem::path> release() { return std::exchange(path_, std::nullopt); }

 private:
  std::optional<std::filesystem::path> path_;
};

// Writes the token as a new file in a private folder, replacing a stale regular file. Errors:
// "refusing to replace non-regular ott jwt path", "inspect stale ott jwt: {e}", "OTT JWT path
// has no parent", "harden ott jwt parent: {e}", "remove stale ott jwt: {e}", "create ott jwt:
// {e}", "write ott jwt: {e}" (nothing is left behind after the last two).
Result<OttJwtGuard> write_ott_jwt(const std::filesystem::path& path, std::string_view token);

// "enroll" "--jwt" {token} "--identity" {identity}; standard input from the null device.
platform::ProcessOptions build_enroll_command(const std::filesystem::path& program,
                                              const std::filesystem::path& token_path,
                                              const std::filesystem::path& identity_path);

struct IdentityProtected {};
struct IdentityLegacyPlaintext {
  std::string protected_bytes;  // the plaintext identity, already encrypted for the user
};
struct IdentityAbsent {};
using LocalIdentityState = std::variant<IdentityProtected, IdentityLegacyPlaintext, IdentityAbsent>;

Result<LocalIdentityState> inspect_local_identity();
Status migrate_plaintext_identity(const std::optional<std::string>& protected_bytes);
Result<std::filesystem::path> load_protected_identity();
// Every artifact once; a missing file is fine; other failures are logged ("failed to delete
// local identity artifact") and the first is returned after all were tried.
Status delete_identity_artifacts();
bool identity_artifacts_present();

// inspect_local_identity as the timed read "Local Ziti identity" (the form without `kind` is an
// overload, not a default argument: see docs/coroutines.md).
boost::asio::awaitable<Result<LocalIdentityState>> read_local_ziti_identity_timed(const TimedReadKind& kind);
boost::asio::awaitable<Result<LocalIdentityState>> read_local_ziti_identity_timed();

}  // namespace corvane::client
